#pragma once

class QTableView;

// What assistive technology sees of the hex grid: a table whose cells have names (their bytes)
// and report their row (offset) and column headers, like Qt's own, and which, unlike Qt's own,
// also takes the focus when asked (a screen reader's or voice control's focus request). Call
// once per view, before anything asks for the view's accessibility.
void makeGridAccessible(QTableView* view);
