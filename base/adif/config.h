// Reader of the daemon's key = value parameter file.
#ifndef QUELM_BASE_ADIF_CONFIG_H
#define QUELM_BASE_ADIF_CONFIG_H

// The value text of the first line of FileName that assigns VariableName, or null; malformed
// lines and a missing key or file are reported on standard error. The text lies in a static
// line buffer that the next call overwrites: copy or convert it at once. Main thread only.
char *ReadParseParam(const char *FileName, const char *VariableName);

#endif
