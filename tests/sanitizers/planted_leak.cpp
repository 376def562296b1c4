// A program for the leak judge's checks (leaks_test.py): it runs a script through JavaScriptCore
// and turns the result into text with jsc_value_to_string, whose string the caller must free.
//   planted-leak drop    forgets the string: a leak of this program's own, made through a library
//   planted-leak free    frees it: nothing of this program's is left
//   planted-leak reuse   frees it, then reads a block of its own after freeing it (an error
//                        report rather than a leak)
#include <jsc/jsc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Out of main, so that no register or stack slot of main's still holds the string at exit.
[[gnu::noinline]] void show(JSCValue* value, bool drop) {
  char* text = jsc_value_to_string(value);
  std::printf("%s\n", text);
  if (!drop) g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  const bool drop = argc == 2 && std::strcmp(argv[1], "drop") == 0;
  const bool reuse = argc == 2 && std::strcmp(argv[1], "reuse") == 0;
  if (argc != 2 || (!drop && !reuse && std::strcmp(argv[1], "free") != 0)) {
    std::fprintf(stderr, "usage: planted-leak drop|free|reuse\n");
    return 2;
  }
  JSCContext* ctx = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(ctx, "'forty' + '-two'", -1);
  show(value, drop);
  if (reuse) {
    char* volatile block = static_cast<char*>(std::malloc(16));
    std::free(block);
    std::printf("%d\n", block[0]);
  }
  g_object_unref(value);
  g_object_unref(ctx);
  return 0;
}
