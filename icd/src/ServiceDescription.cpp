// The service description document, embedded at build time from icd/share.
#include <string>

#include "zarvo/Commands.hpp"

namespace {

// The document's bytes, without a terminating NUL.
constexpr unsigned char kDocument[] = {
#include "zarvo_service_description.inc"
};

std::string document() {
  return std::string(reinterpret_cast<const char*>(kDocument), sizeof kDocument);
}

}  // namespace

namespace zarvo {

std::string Commands::serviceDescription() { return document(); }

std::string AsyncCommands::serviceDescription() { return document(); }

}  // namespace zarvo
