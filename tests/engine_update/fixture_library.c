/* A library for the engine update test to map, copy and replace. */
int nimbra_fixture_answer(void) { return 42; }
