// Version texts of the engine: written into page 0 of every file it creates and shown by the
// programs that link it.
extern const char orvandel_version[] = "3.20";
extern const char orvandel_file_version[] = "Orvandel Version 3.20";
