// quelmauth daemon entry point. The daemon's life (detaching, the main loop, restart and
// exit) is built on top of this; for now the executable only proves the tree links.
int main() { return 0; }
