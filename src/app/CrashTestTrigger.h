#pragma once

// Test builds only (LUMIVANE_TEST_HOOKS): with LUMIVANE_TEST_CRASH=bad-address in the environment,
// the program writes to an unmapped address once launching has finished, so that the tests of
// crash reports see a real fault with a real address.
void armCrashTestTrigger();
