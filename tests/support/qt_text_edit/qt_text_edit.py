#!/usr/bin/python3
"""A Qt 5 widget window with one QTextEdit, for the tests that dictate into
real applications: qt_text_edit.py TITLE FILE

Every change of the edit's text writes the whole text to FILE (UTF-8, by a
rename, so a reader never sees half of it); the file's modification time is
the moment of the change. Once the window is shown with the edit focused,
the file is made (empty), which says the window is ready. Run it with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 to put it on the accessibility bus, as a
desktop with a screen reader does.
"""
import os
import sys

from PyQt5.QtCore import QTimer
from PyQt5.QtWidgets import QApplication, QTextEdit


def main():
    title, path = sys.argv[1], sys.argv[2]
    app = QApplication(sys.argv[:1])
    edit = QTextEdit()
    edit.setWindowTitle(title)
    edit.setAcceptRichText(False)
    edit.resize(640, 360)

    def save():
        scratch = path + ".new"
        with open(scratch, "w", encoding="utf-8") as out:
            out.write(edit.toPlainText())
        os.replace(scratch, path)

    edit.textChanged.connect(save)
    edit.show()
    edit.activateWindow()
    edit.setFocus()
    QTimer.singleShot(0, save)
    sys.exit(app.exec_())


if __name__ == "__main__":
    main()
