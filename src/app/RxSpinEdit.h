// Spin field: a whole-number field (zoom, cut length, brush width) or a real-number field with
// two decimals (direction). A value written by the program is held within the limits (when the
// field has any) and then rounded, ties to even (whole numbers) or to two decimals; every real
// change of the value fires OnChange once. The mouse wheel never changes the field.
#pragma once
#include <QWidget>
#include <cstdint>
#include <functional>

class QAbstractSpinBox;

class TRxSpinEdit : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Integer, Float };
    TRxSpinEdit(Kind kind, QWidget* parent = nullptr);
    ~TRxSpinEdit() override;

    void SetLimits(double minValue, double maxValue); // min == max == 0: no limits
    void SetIncrement(double step);
    void SetDecimals(int decimals);
    double Value() const; // the text's value held to the limits; no number reads as the minimum
    std::int32_t AsInteger() const; // Value() truncated toward zero
    void SetValue(double v);
    QAbstractSpinBox* Editor() const;

    std::function<void()> OnChange;

private:
    void ReportChange();
    struct Impl;
    Impl* d;
};
