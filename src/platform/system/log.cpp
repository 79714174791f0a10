/*
 * Both loggers go through one helper and differ only in the stream they hand it.
 */
#include "platform/system/log.h"

#include <cstdio>
#include <string>

namespace lv::platform {
namespace {

void writeLine(std::FILE* stream, std::string_view line) {
  // Joining the newline first lets a single fwrite carry the whole line.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  flockfile(stream);
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

void logProgress(std::string_view line) { writeLine(stdout, line); }
void logError(std::string_view line) { writeLine(stderr, line); }

}  // namespace lv::platform
