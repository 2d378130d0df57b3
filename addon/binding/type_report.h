// The type report's output: one line on standard output for each
// classification of the argument.
#ifndef TESSAVO_TYPE_REPORT_H
#define TESSAVO_TYPE_REPORT_H

namespace tessavo {

// Writes "<label>1" or "<label>0" and a line feed; label is at most 29
// characters.
void writeReportLine(const char* label, bool value);

}  // namespace tessavo

#endif  // TESSAVO_TYPE_REPORT_H
