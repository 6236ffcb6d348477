// Dialogs built from their templates (resources/desktop/dialogs.h).
//
// Stands for the Win32 dialog manager (DialogBoxIndirect, MapDialogRect,
// GetDlgItem): each control becomes a child widget at its rectangle with its
// id as object name, so code finds a control by id. Dialog units convert with
// the dialog font's base units as the dialog manager computes them: the
// average width of the 52 letters A-Z and a-z, and the font's height;
// x * width / 4 and y * height / 8, rounded as MulDiv rounds. Fonts in points
// follow the screen's logical dpi, so the whole dialog scales with it.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>
#include <QWidget>

#include "resources/desktop/dialogs.h"

// Qt as the program runs it, before the QApplication exists: the dialogs
// scale with the screen's logical dpi by themselves (fonts in points, dialog
// units from the font, pictures by the dpi), so Qt's own scaling stays off
// unless the user set QT_ENABLE_HIGHDPI_SCALING; one window pixel is one
// screen pixel.
void PrepareQtEnvironment();

struct DialogBaseUnits {
  int width = 0;
  int height = 0;
};

DialogBaseUnits BaseUnitsOf(const QFont& font);
QRect MapDialogRect(const QRect& dialogUnits, DialogBaseUnits units);

// Gives `dialog` the template's font, caption and fixed client size and
// creates its controls. Returns the base units it used.
DialogBaseUnits BuildDialog(QWidget* dialog, const DialogTemplate& dialogTemplate);

// The control with this id, or nullptr (also when it is not a T).
template <class T = QWidget>
T* ControlById(const QWidget* dialog, int id) {
  return dialog->findChild<T*>(QString::number(id), Qt::FindDirectChildrenOnly);
}
