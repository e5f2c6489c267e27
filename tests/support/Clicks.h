#pragma once
// A user's left click on a control of the window: a button in its middle, a
// check box on its box (6 pixels in, half way down), where a click toggles it.

class QAbstractButton;

namespace testing_support {

void press(QAbstractButton* control);

}
