// The baseline of the start-up measurement: a C++ program that does nothing.
int main() { return 0; }
