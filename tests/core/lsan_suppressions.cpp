// ggml keeps the registry of every RPC server it was given for the life of the process and never
// frees it; that is not a leak of this program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:ggml_backend_rpc_add_server\nleak:ggml_backend_rpc_buffer_type\n";
}
