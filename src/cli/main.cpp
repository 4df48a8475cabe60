// The program's entry.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::puts("zorvinta 0.1.21");
            return 0;
        }
    }
    std::puts("zorvinta 0.1.21");
    return 0;
}
