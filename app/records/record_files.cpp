/*
 * Encodes the record before touching the file, so an encoding failure leaves the disk alone, then
 * writes atomically and runs the hiding step, which here only reports success.
 */
#include "app/records/record_files.h"

#include "app/base/file_system.h"
#include "app/records/record_json.h"

namespace nimbrel::records {

std::error_code writeRecordFile(const nlohmann::json& record, const std::filesystem::path& folder,
                                const char* fileName) {
  std::string text = encodeRecordText(record);
  std::filesystem::path file = folder / fileName;
  base::writeFileAtomically(file, text);
  return markFileHidden(file);
}

std::error_code markFileHidden(const std::filesystem::path&) { return {}; }

}  // namespace nimbrel::records
