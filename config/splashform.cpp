/*
 * Builds the frameless splash window at a fixed 406 by 202 with its picture centred, places it at
 * the primary screen's centre and starts a one-shot timer. When the timer fires, the window
 * closes, and WA_DeleteOnClose then deletes it.
 */
#include "config/splashform.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include "config/forms.h"

Form1::Form1()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("Form1");
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(406, 202);
    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(rect());
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(LoadPicture());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
    Timer1 = new QTimer(this);
    Timer1->setSingleShot(true);
    Timer1->setInterval(SPLASH_MS);
    connect(Timer1, &QTimer::timeout, this, &Form1::Timer1Timer);
    Timer1->start();
}

void Form1::Timer1Timer() {
    close();
}
