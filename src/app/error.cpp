/*
 * Builds the JSON object a command rejects with: error_object sets "code", then hands the record
 * to serialize_error_message for "message".
 */
#include "app/error.h"

namespace tw::app {

void serialize_error_message(nlohmann::json& record, std::string_view message) {
  record["message"] = std::string(message);
}

nlohmann::json error_object(std::string_view code_name, std::string_view message) {
  nlohmann::json record = nlohmann::json::object();
  record["code"] = std::string(code_name);
  serialize_error_message(record, message);
  return record;
}

}  // namespace tw::app
