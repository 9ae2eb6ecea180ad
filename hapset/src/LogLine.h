// The Hapset manager's diagnostic lines.
#ifndef HAPSET_LOG_LINE_H
#define HAPSET_LOG_LINE_H

// Writes one line (the format without its final newline) on the kit's output.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As LogLine, for the lines on a database file that could not be read, which are written only
// while TM_SetDatabaseDetailLines has them on.
void DetailLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether DetailLine writes (off until a client turns it on).
void SetDetailLines(bool on);

#endif
