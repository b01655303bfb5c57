// The dialog's port list on a machine laid out by umockdev: each entry's
// tooltip tells which adapter stands behind it, and follows adapters
// plugged in while the dialog is open.

// GLib's headers before Qt's, which make "signals" a keyword.
#include "support/UdevTestbed.h"

#include "TestWindow.h"

#include <QtTest>

class PortToolTipTest : public QObject {
    Q_OBJECT

    // As the tooltip shows it: the dialog gives its text as escaped markup.
    static QString Tip(TestWindow& w, int index)
    {
        QTextDocument shown;
        shown.setHtml(w.PortCombo()->itemData(index, Qt::ToolTipRole).toString());
        return shown.toPlainText();
    }

private slots:
    void tooltipsNameTheAdapters()
    {
        UdevTestbed bed;
        bed.Plug(UsbAdapter{.place = "1-1", .vendorId = "1a86", .productId = "7523", .product = "USB Serial",
                            .driver = "ch341", .byId = "usb-1a86_USB_Serial"});
        bed.Plug(UsbAdapter{.place = "1-4", .vendorId = "0403", .productId = "6001", .serial = "A1B2C3",
                            .manufacturer = "FTDI", .product = "FT232R USB UART", .driver = "ftdi_sio",
                            .byId = "usb-FTDI_FT232R_USB_UART_A1B2C3"});
        QTemporaryDir dir;
        TestWindow w;
        w.InitDialog(ProgramDir(dir));
        w.show();
        QCOMPARE(Tip(w, 0), QStringLiteral("COM 1 = /dev/ttyUSB1 (present device)\n"
                                           "by-id usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\n"
                                           "USB 0403:6001, serial A1B2C3, FTDI FT232R USB UART, driver ftdi_sio"));
        QCOMPARE(Tip(w, 1), QStringLiteral("COM 2 = /dev/ttyUSB0 (present device)\n"
                                           "by-id usb-1a86_USB_Serial-if00-port0\n"
                                           "USB 1a86:7523, no serial number, USB Serial, driver ch341"));
        QCOMPARE(Tip(w, 2), QStringLiteral("COM 3: no serial device found; set UPDATER_COM3 to a device path"));

        // An adapter with a serial number goes before the one without.
        bed.Plug(UsbAdapter{.place = "1-2", .vendorId = "2e8a", .productId = "000a", .serial = "E6614103E7",
                            .manufacturer = "Raspberry Pi", .product = "Pico", .driver = "cdc_acm",
                            .byId = "usb-Raspberry_Pi_Pico_E6614103E7"});
        w.PortCombo()->showPopup();
        w.PortCombo()->hidePopup();
        QCOMPARE(Tip(w, 1), QStringLiteral("COM 2 = /dev/ttyACM0 (present device)\n"
                                           "by-id usb-Raspberry_Pi_Pico_E6614103E7-if00\n"
                                           "USB 2e8a:000a, serial E6614103E7, Raspberry Pi Pico, driver cdc_acm"));
        QVERIFY(Tip(w, 2).startsWith(QStringLiteral("COM 3 = /dev/ttyUSB0 (present device)\n")));
    }
};

QTEST_MAIN(PortToolTipTest)
#include "PortToolTipTest.moc"
