// Program entry: command-line mode or the agent.
int main() { return 0; }
