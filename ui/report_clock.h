#pragma once

#include <QMetaType>

// Local date and time of day to the microsecond.
struct LocalTimestamp {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
};

LocalTimestamp local_now();
Q_DECLARE_METATYPE(LocalTimestamp)
