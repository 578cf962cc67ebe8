// What a user would write instead of the launcher: an ordinary main() on
// the mingw-w64 C runtime that hands argv[1] to the setup entry.
#include <stdint.h>

__declspec(dllimport) int32_t Vq7Setup(int32_t* status_flag, const char* argument);

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    int32_t flag = 0;
    return Vq7Setup(&flag, argv[1]);
}
