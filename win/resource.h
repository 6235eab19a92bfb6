#pragma once
// Resource identifiers of brantel.exe, shared by brantel.rc.in and the code
// that loads them. Windows shows the icon group with the lowest identifier as
// the program's icon, so the application icon keeps 1.

#define BRANTEL_IDI_APP 1
