/* A program that cannot start: it needs absent.c's DLL, which is nowhere on its search path.
   Wine refuses it before main, and only Wine's error channel says why. */
__declspec(dllimport) int hook_chain_absent(void);

int main(void) {
  return hook_chain_absent();
}
