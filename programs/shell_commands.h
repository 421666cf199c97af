// programs/shell_commands.h
// The shell's terminal commands: BACKGROUND shows or hides the desktop window, COLORS sets the desktop's
// colour pairs and the window frame colour. initShell registers them, BACKGROUND first.
#pragma once

void registerBackgroundCommand();
void registerColorsCommand();
