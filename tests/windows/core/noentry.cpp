// A library that loads but offers none of the signing library's entry
// points: the program must say which are missing, not crash on them.
extern "C" __declspec(dllexport) int QvNothingHere() { return 0; }
