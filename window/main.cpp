// Program entry. The window lands here later; for now the program starts and exits.
int main() { return 0; }
