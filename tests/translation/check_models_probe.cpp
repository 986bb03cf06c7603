// A program whose only work is the offline self-test, so that the test can place it beside
// a "models" folder of its choosing.
#include "core/check_models.h"

int main() { return check_models(); }
