// tavrin_xsd: checks SCL files against IEC 61850-6 schemas for the main program, one request at a
// time over length-prefixed JSON frames on standard input and output. It takes no arguments.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "tavrin_xsd/dispatcher.h"
#include "tavrin_xsd/frame_channel.h"
#include "tavrin_xsd/validation.h"

namespace {

void IgnoreGenericError(void*, const char*, ...) {}

int Run() {
  LIBXML_TEST_VERSION;  // the library reports a mismatch itself; the worker carries on
  xmlInitParser();
  xmlThrDefIndentTreeOutput(1);
  xmlThrDefLineNumbersDefaultValue(1);
  // Library messages reach the worker only through the handlers set per parse, schema
  // compilation and validation; nothing goes to standard error on its own.
  xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  // A reader that went away makes the write fail (exit code 1) rather than kill the worker.
  std::signal(SIGPIPE, SIG_IGN);

  FILE* frames = tavrin_xsd::OpenFrameOutput();
  if (frames == nullptr) {
    std::fputs("tavrin_xsd: unable to reserve the frame output\n", stderr);
    return 1;
  }
  tavrin_xsd::FrameOutput output(frames);
  tavrin_xsd::FrameInput input(STDIN_FILENO);
  tavrin_xsd::SchemaValidator validator;
  tavrin_xsd::Dispatcher dispatcher(
      [&output](std::string_view body) { return output.WriteFrame(body); },
      [&validator](const std::string& source, const std::string& schema) {
        std::string result = validator.ValidateSource(source, schema);
        // A document tree of a large file is some twenty times its size; the worker waits for
        // its next file without holding it.
        ::malloc_trim(0);
        return result;
      });

  int code = 0;
  for (;;) {
    std::optional<std::string> frame;
    try {
      frame = input.ReadFrame();
    } catch (const tavrin_xsd::FrameError& e) {
      std::fprintf(stderr, "tavrin_xsd: %s\n", e.what());
      validator.ReleaseSchemaCache();
      return 1;
    }
    if (!frame) break;
    const tavrin_xsd::Next next = dispatcher.HandleFrame(*frame);
    if (next == tavrin_xsd::Next::kContinue) continue;
    if (next == tavrin_xsd::Next::kWriteFailed) code = 1;
    break;
  }
  validator.ReleaseSchemaCache();
  xmlCleanupParser();
  return code;
}

}  // namespace

int main() { return Run(); }
