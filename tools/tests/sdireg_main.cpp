// sdireg's main under another name, for tests that call it directly.
int Sdireg_Main(int argc, char *argv[]);
#define main Sdireg_Main
#include "../sdireg.cpp"
