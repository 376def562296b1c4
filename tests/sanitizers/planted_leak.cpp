// A program for the leak judge's checks (leaks_test.py): it runs a script through JavaScriptCore
// and turns the result into text with jsc_value_to_string, whose string the caller must free.
//   planted-leak drop    forgets the string: a leak of this program's own, made through a library
//   planted-leak free    frees it: nothing of this program's is left
#include <jsc/jsc.h>

#include <cstdio>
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
  if (argc != 2 || (std::strcmp(argv[1], "drop") != 0 && std::strcmp(argv[1], "free") != 0)) {
    std::fprintf(stderr, "usage: planted-leak drop|free\n");
    return 2;
  }
  JSCContext* ctx = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(ctx, "'forty' + '-two'", -1);
  show(value, std::strcmp(argv[1], "drop") == 0);
  g_object_unref(value);
  g_object_unref(ctx);
  return 0;
}
