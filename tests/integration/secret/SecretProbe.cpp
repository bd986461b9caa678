// Writes or checks the session item from a process of its own, so a test can
// show that the item outlives the process that wrote it. The expected bytes
// come from a file, never from the command line, and nothing of the item is
// printed.
//
// Usage: quillora_secret_probe add FILE     replace the item with FILE's bytes
//        quillora_secret_probe expect FILE  check that the item holds them
// Exit status: 0 done or equal, 1 failed or different, 2 usage.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "LibsecretStore.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) return 2;
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::string_view mode = argv[1];

    quillora::LibsecretStore store;
    if (mode == "add") {
        if (!store.deleteItem()) return 1;
        return store.addItem(bytes) ? 0 : 1;
    }
    if (mode == "expect") {
        const auto stored = store.copyItem();
        return stored && *stored == bytes ? 0 : 1;
    }
    return 2;
}
