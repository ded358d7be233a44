# Debian packages (scripts/install_deps.sh installs them).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
# The decoders of uploaded images (libpng, libjpeg-turbo).
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

find_path(STB_INCLUDE_DIR stb_image.h PATHS /usr/include/stb REQUIRED)
add_library(tavrin_stb INTERFACE)
target_include_directories(tavrin_stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})

# Debian builds cpp-httplib as a shared library with TLS, zlib and brotli support; its header must
# see the same definitions (they change the layout of its records), which pkg-config supplies.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(tavrin_httplib INTERFACE)
target_link_libraries(tavrin_httplib INTERFACE PkgConfig::HTTPLIB)
