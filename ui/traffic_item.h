#pragma once

#include <QBrush>
#include <QTableWidgetItem>

// A table cell that shows green, centred text. The two roles are answered rather than stored,
// which halves the memory of a row on a long capture; a role set explicitly still wins.
class TrafficItem final : public QTableWidgetItem {
public:
    explicit TrafficItem(const QString& text) : QTableWidgetItem(text, UserType) {}

    QVariant data(int role) const override
    {
        if (role == Qt::ForegroundRole || role == Qt::TextAlignmentRole) {
            QVariant stored = QTableWidgetItem::data(role);
            if (stored.isValid())
                return stored;
            static const QVariant green = QBrush(Qt::green);
            static const QVariant centre = QVariant(int(Qt::AlignCenter));
            return role == Qt::ForegroundRole ? green : centre;
        }
        return QTableWidgetItem::data(role);
    }

    QTableWidgetItem* clone() const override { return new TrafficItem(*this); }
};
