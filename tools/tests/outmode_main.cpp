// outmode's main under another name, for tests that call it directly.
int Outmode_Main(int argc, char *argv[]);
#define main Outmode_Main
#include "../outmode.cpp"
