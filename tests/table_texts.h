#pragma once

#include <QList>
#include <QStringList>

#include "traffic_model.h"
#include "vantrel_analyzer.h"

// Every row of a window's table (hidden ones included), as the texts of its six cells.
inline QList<QStringList> table_rows(const VantrelAnalyzer* window)
{
    QList<QStringList> rows;
    for (std::uint64_t row = 0; row < window->traffic->row_count(); ++row) {
        QStringList cells;
        for (int column = 0; column < TrafficModel::kColumns; ++column)
            cells << window->traffic->text(row, column);
        rows << cells;
    }
    return rows;
}

// Rows in a window's table, hidden ones included.
inline int table_row_count(const VantrelAnalyzer* window)
{
    return static_cast<int>(window->traffic->row_count());
}
