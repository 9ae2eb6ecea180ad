// The Hapset manager's diagnostic lines.
#ifndef HAPSET_LOG_LINE_H
#define HAPSET_LOG_LINE_H

// Writes one line (the format without its final newline) on the kit's output.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
