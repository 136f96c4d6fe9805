#pragma once
// The Python programs run as child processes for documents: python-docx for Word documents, and the
// office-suite driver (UNO) for workbooks, presentations and PDF export. Built from src/office/scripts.
#include <string_view>

namespace dz::office {

std::string_view office_word_script();
std::string_view office_suite_script();

} // namespace dz::office
