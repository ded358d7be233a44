// ggml's RPC client keeps one registry and buffer type per server for the life of the process and
// never frees them; that is by design, not a leak of the code under test.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:ggml_backend_rpc_add_server\n"
           "leak:ggml_backend_rpc_buffer_type\n";
}
