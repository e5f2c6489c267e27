/*
 * Sends a synthetic left click through QTest, choosing the click point by the control's runtime
 * type.
 */
#include "tests/support/Clicks.h"

#include <QCheckBox>
#include <QTest>

namespace testing_support {

void press(QAbstractButton* control)
{
    if (qobject_cast<QCheckBox*>(control))
        QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(6, control->height() / 2));
    else
        QTest::mouseClick(control, Qt::LeftButton);
}

}
