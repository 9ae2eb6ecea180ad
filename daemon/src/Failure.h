// A request that fails: the code (the kit's, or one of DaemonErrors.h) and a sentence saying
// what was wrong with this request. Handlers throw it; the dispatcher turns it into the answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tactord {

class Failure : public std::runtime_error {
  public:
    Failure(int32_t code, const std::string& text) : std::runtime_error(text), m_code(code) {}
    int32_t Code() const { return m_code; }

  private:
    int32_t m_code;
};

// {"code", "name", "text"} for a code of the kit or of the daemon; detail, when given, is the
// text (it names what was wrong), otherwise the code's own sentence.
nlohmann::json ErrorObject(int32_t code, const std::string& detail = "");

// The failure of a kit call that answered -1, with the calling thread's own last error.
Failure KitFailure(const std::string& call);

}  // namespace tactord
