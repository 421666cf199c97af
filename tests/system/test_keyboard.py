# tests/system/test_keyboard.py
# The keyboard after a boot during which keys were held down: keys pressed while the firmware starts can
# leave the PS/2 controller in its power-on state, with scan-code translation off, and a kernel that trusted
# it would read every later key wrongly. Kovex sets the controller up itself, so typing afterwards reads back
# exactly, and QEMU's controller then reports translation and both interrupts on.
import terminal_view as tv

HELD = ("a", "s", "d", "ret")
FIRST_LINE = "Booting Kovex..."
TRANSLATION, KEYBOARD_INTERRUPT, MOUSE_INTERRUPT = 0x40, 0x01, 0x02


def test_keys_held_from_power_on_to_the_first_log_line_leave_typing_intact(machine_factory):
    kovex = machine_factory()
    kovex.drain_keys = False   # nothing reads the keyboard before the kernel's driver loads
    rounds = 0
    while FIRST_LINE not in kovex.serial:
        for key in HELD:
            kovex.send_key(key, True)   # a held key repeats its make code, as a keyboard's typematic repeat does
        rounds += 1
    for key in HELD:
        kovex.send_key(key, False)
    assert rounds > 10, rounds   # the keys were down through the firmware's start
    kovex.drain_keys = True
    kovex.wait_for_boot()

    command = "echo Typed AFTER the held keys: 0123456789 -=[];',./"
    tv.clear(kovex)
    kovex.type_text(command + "\n")
    rows = tv.wait_for(kovex, lambda rows: tv.used(rows)[-1:] == [tv.PROMPT] and len(tv.used(rows)) >= 3 and rows,
                       what="the echo")
    assert tv.used(rows) == [f"{tv.PROMPT} {command}", command[len("echo "):], tv.PROMPT]

    # The controller's configuration byte as QEMU holds it, read through the monitor at the very end.
    kovex.pause()
    kovex.hmp("o /b 0x64 0x20")
    configuration = int(kovex.hmp("i /b 0x60").split("=")[1], 16)
    assert configuration & (TRANSLATION | KEYBOARD_INTERRUPT | MOUSE_INTERRUPT) == \
        TRANSLATION | KEYBOARD_INTERRUPT | MOUSE_INTERRUPT, hex(configuration)
