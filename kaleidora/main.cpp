// Kaleidora: for now a small program that shows the runtime working.
int main() { return 0; }
