// programs/progmanager.h
// The program manager: the one place where the windowed programs are started at boot. kmain calls
// initPrograms once; it runs each program's set-up in a fixed order, the desktop shell first and the opening
// of the terminal window last. A program's set-up only registers its terminal command (in the order HELP
// lists them); its window opens when the command is typed. The shell's two windows and the terminal are the
// only windows open after boot.
#pragma once

void initPrograms();
