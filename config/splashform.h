// Form1: the splash picture shown while the program starts; it closes itself after 1.2 s.
#pragma once

#include <QWidget>

class QLabel;
class QTimer;

constexpr int SPLASH_MS = 1200;

class Form1 : public QWidget {
    Q_OBJECT
  public:
    Form1();

    QLabel* Image1;
    QTimer* Timer1;

    void Timer1Timer();
};
