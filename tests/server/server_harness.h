// Starts the server program as a child process on 127.0.0.1 (an ephemeral port, read back from its
// log), talks to it over HTTP, and stops it. Each server gets a scratch directory holding its model
// file, the stand-in engine's request record, and the LoRA, upscaler and manifest directories.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace server_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no error. records(), log() and
// status_field() build on this, because their files may not exist yet or may be gone.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes can be read by
    // another process as soon as the function returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The server program under test: TAVRIN_SERVER_BINARY in the environment, else the build's.
inline std::string server_binary() {
    // A variable that is set but empty counts as unset. The bare name on the next line is a macro
    // that shares the variable's name.
    const char* env = std::getenv("TAVRIN_SERVER_BINARY");
    return env != nullptr && *env != '\0' ? env : TAVRIN_SERVER_BINARY;
}

// What a test may change about the start. The image, video and step_ms values travel in the model
// file, the others shape the command line, the environment and the waiting.
struct ServerOptions {
    bool image = true;
    bool video = true;
    int step_ms = 0;
    std::vector<std::string> args;  // extra command-line arguments; "{dir}" is the scratch directory
    // Turning this off also leaves out the "-m" argument, so the server is started without a model
    // unless args names one.
    bool write_model = true;
    // Set to false for a server that is meant to exit instead of listening: the constructor then
    // returns right after the spawn and port() stays 0.
    bool expect_listening = true;
    bool default_args = true;      // "--listen-port 0" and the model before the extra arguments
    int listen_timeout_s = 30;     // the server loads its model before it listens
    std::vector<std::string> env;  // "NAME=value" entries set for the server besides the test's own
};

class ServerProcess {
public:
    explicit ServerProcess(const ServerOptions& options = {}) {
        // mkdtemp() overwrites the six X characters in place, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tavrin_server_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir_ = made != nullptr ? made : "/tmp";
        // Set before the model file is written, since that file carries this path to the engine.
        // The engine appends one JSON document per line, which records() reads back.
        record_ = dir_ / "requests.jsonl";
        for (const char* sub : {"loras", "upscalers", "manifests"}) {
            fs::create_directories(dir_ / sub);
        }
        if (options.write_model) {
            write_file(dir_ / "model.json", json{{"fake_engine", true},
                                                 {"image", options.image},
                                                 {"video", options.video},
                                                 {"step_ms", options.step_ms},
                                                 {"record", record_.string()}}
                                                .dump());
        }
        std::vector<std::string> args = {server_binary()};
        if (options.default_args) {
            args.insert(args.end(), {"--listen-port", "0"});
        }
        if (options.write_model && options.default_args) {
            args.insert(args.end(), {"-m", (dir_ / "model.json").string()});
        }
        for (std::string arg : options.args) {
            // Replaces each "{dir}" in the argument, searching again from the start after every
            // replacement. This ends because the directory's own path does not contain that text.
            // The loop works on a copy, so the caller's options stay unchanged.
            for (size_t at = arg.find("{dir}"); at != std::string::npos; at = arg.find("{dir}")) {
                arg.replace(at, 5, dir_.string());
            }
            args.push_back(arg);
        }
        // The directory and the model file must exist by now: the child opens its log in that
        // directory and may read the model at once.
        start(args, options.env);
        if (options.expect_listening) {
            wait_for_port(options.listen_timeout_s);
        }
    }

    ~ServerProcess() {
        // pid_ is positive only while there is a child left to reap, so a server already collected
        // by wait() or running() is not signalled again under a number the system may have reused.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            // Collects the killed child so that no zombie stays behind, and makes sure it can no
            // longer write into the directory removed below.
            waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        // The overload with an error code does not throw on a file-system error, which matters in
        // a destructor.
        fs::remove_all(dir_, ec);
    }

    // A copy would kill the same process and delete the same directory a second time.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const fs::path& dir() const { return dir_; }
    int port() const { return port_; }
    // The server's standard output and standard error together, as far as they have been written.
    std::string log() const { return read_file(dir_ / "server.log"); }

    // Makes a new client on each call, so threads need not share a connection. The read time-out
    // is long because a synchronous generation sends its answer after the work is done.
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(60, 0);
        c->set_connection_timeout(5, 0);
        return c;
    }

    // Every request the stand-in engine received, in order.
    std::vector<json> records() const {
        // The whole file is read and parsed anew on each call, so the result is a snapshot, and a
        // reference into it must not outlive the returned vector.
        std::vector<json> out;
        std::istringstream lines(read_file(record_));
        for (std::string line; std::getline(lines, line);) {
            // With exceptions switched off, the parser returns a discarded value for broken text
            // instead of throwing.
            json entry = json::parse(line, nullptr, false);
            if (!entry.is_discarded()) {  // a line still being written is skipped
                out.push_back(std::move(entry));
            }
        }
        return out;
    }

    void signal(int signal_number) const {
        if (pid_ > 0) {  // never kill(-1, ...): that signals every process we may signal
            kill(pid_, signal_number);
        }
    }

    // Waits for the process to end; its exit code, 128 + signal when killed, -1 after the time-out.
    int wait(double seconds = 30.0) {
        // Seconds held as a double allow fractions such as 0.5.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG returns at once while the child still runs, which lets the loop keep its own
            // deadline.
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // The process number is free for reuse once the child has been collected, so it is
                // forgotten here. As an example of the result, exit code 3 gives 3, and death by
                // SIGTERM (15) gives 143.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After a time-out the child is still running and still owned: pid_ is unchanged, and the
        // destructor will kill it.
        return -1;
    }

    // Checks without waiting, and collects the child if it has ended. The exit status is dropped
    // here, so a test that needs the exit code uses wait() instead.
    bool running() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
        }
        return pid_ > 0;
    }

    // Resident memory of the process in KiB (VmRSS), 0 when unreadable.
    long resident_kib() const { return status_field("VmRSS:"); }
    // Peak resident memory of the process in KiB (VmHWM), 0 when unreadable.
    long peak_resident_kib() const { return status_field("VmHWM:"); }
    // Threads of the process, 0 when unreadable.
    long thread_count() const { return status_field("Threads:"); }

private:
    // A numeric field of /proc/<pid>/status.
    long status_field(const std::string& name) const {
        std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);) {
            // The names passed in include the colon, so the whole field name has to match. atol()
            // skips the blanks after it and stops at the unit: "VmRSS:     1234 kB" gives 1234.
            if (line.rfind(name, 0) == 0) {
                return std::atol(line.c_str() + name.size());
            }
        }
        return 0;
    }

    void start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log_path = (dir_ / "server.log").string();
        // The child carries out these actions in the order they were added: descriptor 1 becomes
        // the log, then 2 becomes a duplicate of it. Sharing one open file also shares the write
        // position, so the two streams do not overwrite each other. Closing from 3 upwards must
        // come last.
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // none of the test's own descriptors
        std::vector<char*> argv;
        for (const std::string& a : args) {
            // posix_spawn() takes pointers to non-const characters. They point into args, which
            // therefore has to outlive the call.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // The test's own entries go in first, and the inherited ones follow unless the test has
        // set the same name.
        std::vector<std::string> entries(env);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // The name keeps its "=", so an entry for "PATH=" does not replace one whose name
            // merely begins with PATH.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& set : env) {
                replaced = replaced || set.rfind(name, 0) == 0;
            }
            if (!replaced) {
                entries.push_back(entry);
            }
        }
        std::vector<char*> envp;
        // The pointers are taken once the vector is complete. Taken earlier, they could dangle,
        // since push_back() may move the strings to new storage.
        for (std::string& entry : entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        // argv[0] is used as a path as it stands; this variant does not search PATH.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // A fatal assertion returns from the function it is in, which GoogleTest permits just in
        // functions returning void. That is why this work is not done in the constructor itself.
        ASSERT_EQ(rc, 0) << "cannot start " << args[0];
    }

    // Polls the log until the server has announced its port. The server picks the port itself when
    // started with "--listen-port 0", so the log is where the test learns it.
    void wait_for_port(int seconds) {
        static const std::string kMarker = "listening on: http://127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = log();
            const size_t at = text.find(kMarker);
            if (at != std::string::npos) {
                port_ = std::atoi(text.c_str() + at + kMarker.size());
                // Zero means that no number follows the marker yet; the log is then read again on
                // the next round.
                if (port_ > 0) {
                    return;
                }
            }
            // A server that has already exited will not announce a port, so the wait ends at once
            // and the log is reported without using up the time-out.
            if (!running()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the server did not start listening:\n" << log();
    }

    fs::path dir_;
    fs::path record_;
    // -1 stands for no child to signal or collect, either before the start or after the exit was
    // noticed.
    pid_t pid_ = -1;
    // Stays 0 until wait_for_port() has found the number in the log.
    int port_ = 0;
};

// A socket connected to `port` on the loopback address, or -1.
inline int connect_loopback(int port) {
    // The caller owns the returned descriptor and has to close it; on a failed connection it is
    // closed here.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order, hence the two conversions.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends raw request bytes and returns everything the server answers until it closes or a second
// passes without data.
inline std::string raw_request(int port, const std::string& bytes) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return {};
    }
    timeval timeout{1, 0};
    // The time-out applies to each recv() and not to the whole answer. Without it, a server that
    // keeps the connection open would block the loop below for good.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

// A test suite whose cases share one server process with the default options.
class SharedServerTest : public ::testing::Test {
protected:
    // The pointer is one static member of this class, shared by suites derived from it. GoogleTest
    // runs suites one after another, so each has its own server between its set-up and its
    // tear-down.
    static void SetUpTestSuite() { server_ = new ServerProcess(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static inline ServerProcess* server_ = nullptr;
};

// Does not throw: a request without an answer gives null, and a body that is not JSON gives a
// discarded value, so the mistake shows in the caller's comparison.
inline json body_json(const httplib::Result& r) {
    if (!r) {
        return json();
    }
    return json::parse(r->body, nullptr, false);
}

inline httplib::Result post_json(httplib::Client& c, const std::string& path, const json& body) {
    return c.Post(path.c_str(), body.dump(), "application/json");
}

// Polls a job until it leaves queued and generating; the last record.
inline json wait_for_job(httplib::Client& c, const std::string& id, double seconds = 30.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json record;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = c.Get(("/tavrin/v1/jobs/" + id).c_str());
        // A failed lookup ends the polling with null, so an unknown id does not wait for the
        // deadline.
        if (!r || r->status != 200) {
            return json();
        }
        record = json::parse(r->body);
        const std::string status = record["status"];
        if (status != "queued" && status != "generating") {
            return record;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // When time runs out, this is the last record seen, still queued or generating, so a caller
    // that compares the status sees the failure.
    return record;
}

// The bytes of standard base64 text.
inline std::string base64_decode(const std::string& text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const size_t v = kAlphabet.find(c);
        if (v == std::string::npos) {
            // Characters outside the alphabet are skipped. That covers the "=" padding as well as
            // line breaks.
            continue;
        }
        // Each character adds six bits, and a byte is taken once eight are there. For "TW", 19 and
        // 22 give 1238 in 12 bits, and 1238 >> 4 = 77 is "M". At most 12 bits are ever pending, so
        // older bits shifted out at the top of the buffer do no harm.
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

inline std::string base64_encode_text(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to uint8_t matter where char is signed: a byte such as 0xff would otherwise
        // extend into the upper bits and spoil its neighbours.
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) {
            out += kAlphabet[(v >> s) & 63];
        }
    }
    // One or two bytes are left over. One gives two characters and "==", two give three characters
    // and "=": "M" (77) becomes 19 and 16, which is "TQ==".
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= uint8_t(bytes[i + 1]) << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A PNG file's size and its "parameters" text chunk, read chunk by chunk.
struct PngInfo {
    // Becomes true when IEND is reached and each chunk before it fitted in the data. The checksums
    // are not compared.
    bool valid = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string parameters;
    // Tells a missing text chunk from one with an empty text.
    bool has_parameters = false;
};

// Reads four bytes, most significant first, as PNG stores its numbers. The caller makes sure that
// at + 4 lies within the string.
inline uint32_t be32(const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

inline PngInfo read_png(const std::string& bytes) {
    PngInfo info;
    // 33 bytes are the 8-byte signature plus a complete IHDR chunk: 4 for the length, 4 for the
    // type, 13 of data and 4 for the checksum.
    if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return info;
    }
    size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const uint32_t length = be32(bytes, at);
        const std::string type = bytes.substr(at + 4, 4);
        // The 12 bytes around the data are length, type and checksum. A chunk that runs past the
        // end means a truncated file, so valid stays false even if the size was read already.
        if (at + 12 + length > bytes.size()) {
            return info;
        }
        const std::string data = bytes.substr(at + 8, length);
        if (type == "IHDR") {
            info.width = be32(data, 0);
            info.height = be32(data, 4);
        } else if (type == "tEXt" || type == "iTXt") {
            const size_t nul = data.find('\0');
            if (data.substr(0, nul) == "parameters") {
                info.has_parameters = true;
                // tEXt: keyword NUL text; iTXt: keyword NUL flag method language NUL translated NUL text.
                size_t text_at = nul + 1;
                if (type == "iTXt") {
                    // nul + 3 is the start of the language, past the flag and the method. With the
                    // keyword's NUL at 10 and both fields empty, their NULs are at 13 and 14, so
                    // the text starts at 15; in a tEXt chunk it would start at 11.
                    text_at = data.find('\0', data.find('\0', nul + 3) + 1) + 1;
                }
                info.parameters = data.substr(text_at);
            }
        } else if (type == "IEND") {
            info.valid = true;
            return info;
        }
        at += 12 + length;
    }
    return info;
}

// A small PNG made by the server's own helpers is not used as input: uploads are written here by hand
// (stored deflate blocks), so a fault in the server's writer cannot hide a fault in its reader.
inline std::string make_png(uint32_t width, uint32_t height, uint8_t grey, bool single_channel = false) {
    auto crc32 = [](const std::string& data) {
        uint32_t crc = 0xffffffffu;
        for (unsigned char c : data) {
            crc ^= c;
            for (int k = 0; k < 8; ++k) {
                // The subtraction gives all ones when the lowest bit is set and zero otherwise, so
                // the polynomial is applied without a branch.
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
            }
        }
        return crc ^ 0xffffffffu;
    };
    auto put32 = [](std::string& s, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            s.push_back(static_cast<char>((v >> shift) & 0xff));
        }
    };
    auto chunk = [&](std::string& out, const std::string& type, const std::string& data) {
        put32(out, static_cast<uint32_t>(data.size()));
        // The checksum covers the type and the data but not the length, so the two are joined
        // first.
        const std::string body = type + data;
        out += body;
        put32(out, crc32(body));
    };
    std::string raw;
    for (uint32_t y = 0; y < height; ++y) {
        // Each row starts with a filter byte; 0 means that the pixels follow unfiltered. An RGB
        // picture of 64 x 64 thus has 64 * (1 + 192) = 12352 raw bytes.
        raw.push_back('\0');
        for (uint32_t x = 0; x < width * (single_channel ? 1 : 3); ++x) {
            raw.push_back(static_cast<char>(grey));
        }
    }
    // zlib stream of stored blocks.
    std::string z = "\x78\x01";
    size_t at = 0;
    do {
        // A stored block gives its length in 16 bits, so longer data is split into several blocks.
        // The do loop writes one block even when there is no data.
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        // The header byte is 1 on the last block and 0 on those before it. The length follows with
        // its low byte first, then its complement: 12352 is 0x3040, written as 40 30 BF CF.
        z.push_back(at + n == raw.size() ? '\x01' : '\x00');
        z.push_back(static_cast<char>(n & 0xff));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n & 0xff));
        z.push_back(static_cast<char>((~n >> 8) & 0xff));
        z += raw.substr(at, n);
        at += n;
    } while (at < raw.size());
    // The Adler-32 checksum that ends a zlib stream. It is taken over the raw bytes, not the
    // blocks, and stored with its high byte first, unlike the block lengths.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // Bit depth 8, colour type 0 (grey) or 2 (RGB), then compression, filter and interlace
    // methods, all 0. The explicit length of 5 is needed because the zero bytes would otherwise
    // end the string early.
    ihdr += std::string(single_channel ? "\x08\x00\x00\x00\x00" : "\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}

}  // namespace server_test
