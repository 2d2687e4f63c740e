/*
 * A C11 program of the link's C interface: it includes EkvoLink.h alone
 * and calls the link as an outside program does.
 *
 *   c_link                     a session on port 0 is refused: 401
 *   c_link PORT MODEL VERSION  a session opens on that register (e.g. one
 *                              that ekvo-sim plays), reads its model and
 *                              version and closes
 *
 * Exit status 0 when the link answered as expected, 1 otherwise.
 */
#include <EkvoLink.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* An automation string from ASCII text. */
static BSTR ascii_bstr(const char* text) {
  size_t n = strlen(text);
  BSTR s = SysAllocStringLen(NULL, (uint32_t)n);
  for (size_t i = 0; s != NULL && i < n; ++i) s[i] = (OLECHAR)(unsigned char)text[i];
  return s;
}

/* ASCII text of an automation string; other code units become '?'. */
static void ascii_text(BSTR s, char* out, size_t size) {
  uint32_t n = SysStringLen(s);
  size_t i = 0;
  for (; i < n && i + 1 < size; ++i) out[i] = s[i] < 128 ? (char)s[i] : '?';
  out[i] = '\0';
}

static void last_error(char* out, size_t size) {
  BSTR text = NULL;
  GetLastErr(&text);
  ascii_text(text, out, size);
  SysFreeString(text);
}

int main(int argc, char** argv) {
  char text[128];
  if (argc != 1 && argc != 4) {
    fprintf(stderr, "usage: c_link [PORT MODEL VERSION]\n");
    return 2;
  }
  BSTR model = ascii_bstr(argc == 4 ? argv[2] : "700.01");
  BSTR version = ascii_bstr(argc == 4 ? argv[3] : "7101");
  int ok = 0;
  if (argc == 1) {
    const uint8_t opened = OpenSes(0, 9600, model, version);
    last_error(text, sizeof text);
    printf("OpenSes(0) = %u, GetLastErr = %s\n", (unsigned)opened, text);
    ok = opened == 0 && strcmp(text, "401") == 0;
  } else {
    const uint8_t opened = OpenSes((int32_t)atoi(argv[1]), 9600, model, version);
    last_error(text, sizeof text);
    printf("OpenSes(%s) = %u, GetLastErr = %s\n", argv[1], (unsigned)opened, text);
    if (opened != 0 && strcmp(text, "0") == 0) {
      BSTR modelVers = NULL;
      const uint8_t typed = EcrType(&modelVers);
      ascii_text(modelVers, text, sizeof text);
      printf("EcrType = %u, ModelVers = %s\n", (unsigned)typed, text);
      ok = typed != 0 && strncmp(text, argv[2], strlen(argv[2])) == 0;
      SysFreeString(modelVers);
      ok = CloseSes(model, version) != 0 && ok;
    }
  }
  SysFreeString(model);
  SysFreeString(version);
  return ok ? 0 : 1;
}
