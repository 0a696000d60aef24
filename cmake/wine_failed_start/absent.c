/* A DLL that the Windows build makes and never puts where a program can find it, so that the
   program linked against it (needs_absent.c) cannot start. */
__declspec(dllexport) int hook_chain_absent(void) {
  return 0;
}
