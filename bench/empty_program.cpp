// The baseline for hook start-up: a program that does nothing, built with the same flags as kiv.
int main() {
  return 0;
}
