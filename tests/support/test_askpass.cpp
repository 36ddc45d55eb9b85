// The credential prompt as the tests' git meets it: the program's own prompt mode, with a policy that admits
// the loopback git server (the program itself admits https on the GitHub web host alone).
#include "host/askpass.h"

int main(int argc, char** argv) { return tw::host::askpass_main(argc, argv, {"http", "127.0.0.1", true}); }
