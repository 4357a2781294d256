// Every text the tool shows, and the two ways it shows them.
//
// All messages go to standard output. A failed run whose failure the system
// reported (an error number) then writes one line to standard error, why it
// failed: "zorvek: NAME: REASON", NAME the file the failed step touched,
// REASON the system's own text for the error, in the user's language.
// Failures the system did not report (wrong arguments, too many entries,
// a listing changed during the run, no memory) have no such line, and a
// successful run writes nothing there. The texts are
// code page 850 bytes; their one character outside ASCII, a-umlaut, is 0x84.
// Formatted output writes a text with its placeholders filled in and adds
// nothing; line output writes a text and then one line feed, so a text that
// ends in a line feed is followed by an empty line.
#ifndef ZORVEK_MESSAGES_MESSAGES_H_
#define ZORVEK_MESSAGES_MESSAGES_H_

namespace zorvek {

// Formatted: the byte after the option's switch character.
inline constexpr char MSG_UNKNOWN_OPTION[] = "Unbekannte Option /%c\n\n";
// Formatted: the character after the switch character, where it takes more
// than one byte (on Windows, whose arguments are UTF-8).
inline constexpr char MSG_UNKNOWN_OPTION_CHARACTER[] = "Unbekannte Option /%s\n\n";
// The same for a switch character standing alone, which has no byte after it.
inline constexpr char MSG_UNKNOWN_OPTION_BARE[] = "Unbekannte Option /\n\n";
// Line output.
inline constexpr char MSG_TOO_MANY_NAMES[] = "Mehr als ein Dateiname wurde angegeben!\n";
// Line output.
inline constexpr char MSG_NO_NAME[] = "Es wurde kein Dateiname angegeben!\n";
// Formatted: the file name as given.
inline constexpr char MSG_CANNOT_OPEN[] =
    "Die Datei %s existiert nicht oder kann nicht gelesen werden!\n";
// Line output.
inline constexpr char MSG_CANNOT_CREATE_TEMP[] = "Fehler beim Erstellen der tempor\x84" "ren Datei!\n";
// Line output; the table could not be allocated.
inline constexpr char MSG_NO_MEMORY_TABLE[] = "Zuwenig Speicher!\n";
// Line output; the copy buffer could not be allocated.
inline constexpr char MSG_NO_MEMORY_COPY[] = "Zuwenig Speicher!";
// Formatted: the block limit. No line end at all.
inline constexpr char MSG_TOO_MANY_ENTRIES[] = "Zuviele Eintr\x84" "ge (max. %d)!";
// Formatted: the backup's name.
inline constexpr char MSG_BACKUP_NAME[] = "Sicherungskopie: %s\n";
// Line output.
inline constexpr char MSG_NO_BACKUP[] = "Warnung:\nEs konnte keine Sicherungskopie angelegt werden!\n";
// Line output.
inline constexpr char MSG_SUCCESS[] = "Sortierung erfolgreich.\n";
// Formatted: the listing's name. Reading the listing failed.
inline constexpr char MSG_READ_ERROR[] = "Fehler beim Lesen der Datei %s!\n";
// Line output. Writing, syncing or closing the temporary file failed.
inline constexpr char MSG_WRITE_ERROR[] = "Fehler beim Schreiben der tempor\x84" "ren Datei!\n";
// Formatted: the listing's name. A step of the replacement failed.
inline constexpr char MSG_REPLACE_ERROR[] = "Fehler beim Ersetzen der Datei %s!\n";
// Formatted: the listing's name. Another program changed it during the run.
inline constexpr char MSG_CHANGED_DURING_RUN[] =
    "Die Datei %s wurde w\x84" "hrend der Sortierung ver\x84" "ndert!\n";

// Formatted: the name of what failed, then the system's text for the error.
inline constexpr char MSG_REASON[] = "zorvek: %s: ";
// What MSG_REASON names when writing a message to standard output failed.
inline constexpr char STANDARD_OUTPUT_NAME[] = "Standardausgabe";

// Formatted output of `format` to standard output (printf placeholders).
void print_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Line output: `text` unchanged, then one line feed.
void print_line(const char* text);
// Formatted output of a text without placeholders: `text` unchanged.
void print_text(const char* text);
// The line why a run failed, on standard error (see above): `name` and the
// system's text for `error_number`. Nothing when `error_number` is 0.
void print_reason(const char* name, int error_number);

}  // namespace zorvek

#endif  // ZORVEK_MESSAGES_MESSAGES_H_
