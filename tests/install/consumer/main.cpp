// Uses the installed libraries as another project would.
#include <velk/indexer_sdk/client.hpp>
#include <velk/proc_sdk/builders.hpp>

#include <cstdio>

int main() {
    const auto text = openrpc::write_compact(velk_indexer_sdk::DbSelectInput{"docs"});
    if (!text || *text != R"({"name":"docs"})") return 1;
    std::puts(text->c_str());
    return 0;
}
