/* The floor of a session: a program that starts and ends. */
int main(void) { return 0; }
