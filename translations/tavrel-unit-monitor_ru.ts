<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>CommandLine</name>
    <message>
        <source>the serial port could not be opened</source>
        <translation>последовательный порт не удалось открыть</translation>
    </message>
</context>
<context>
    <name>LineCommands</name>
    <message>
        <source>Overflow: %1 is outside the range %2 to %3</source>
        <translation>Переполнение: %1 вне диапазона от %2 до %3</translation>
    </message>
</context>
<context>
    <name>LogFile</name>
    <message>
        <source>Cannot delete %1: %2</source>
        <translation>Не удаётся удалить %1: %2</translation>
    </message>
    <message>
        <source>Cannot open log file %1: %2</source>
        <translation>Не удаётся открыть файл журнала %1: %2</translation>
    </message>
    <message>
        <source>a short write, %1 of %2 bytes written</source>
        <translation>записано не всё: %1 из %2 байт</translation>
    </message>
    <message>
        <source>the system took none of %1 bytes and gave no reason</source>
        <translation>система не приняла ни одного из %1 байт и не назвала причину</translation>
    </message>
    <message>
        <source>Cannot write to log file %1: %2</source>
        <translation>Не удаётся записать в файл журнала %1: %2</translation>
    </message>
</context>
<context>
    <name>LogSyncWorker</name>
    <message>
        <source>the log&apos;s sync was stopped</source>
        <translation>сброс журнала на диск остановлен</translation>
    </message>
    <message>
        <source>the data could not be pushed to the disk</source>
        <translation>данные не удалось сбросить на диск</translation>
    </message>
</context>
<context>
    <name>NetworkAddress</name>
    <message>
        <source> (for example tcp://192.168.1.20:4001 or rfc2217://[::1]:4002)</source>
        <translation> (например, tcp://192.168.1.20:4001 или rfc2217://[::1]:4002)</translation>
    </message>
    <message>
        <source>The address &quot;%1&quot; %2.</source>
        <translation>Адрес «%1» %2.</translation>
    </message>
    <message>
        <source>is not a network address</source>
        <translation>не является сетевым адресом</translation>
    </message>
    <message>
        <source>has the unknown kind &quot;%1://&quot;: use tcp:// (or socket://) for raw bytes, rfc2217:// for Telnet with line settings</source>
        <translation>имеет неизвестный вид «%1://»: пишите tcp:// (или socket://) для простого потока байтов, rfc2217:// для Telnet с параметрами линии</translation>
    </message>
    <message>
        <source>has no host and port</source>
        <translation>не содержит узла и порта</translation>
    </message>
    <message>
        <source>holds a blank: host and port are written without blanks</source>
        <translation>содержит пробел: узел и порт пишутся без пробелов</translation>
    </message>
    <message>
        <source>holds a control character</source>
        <translation>содержит управляющий символ</translation>
    </message>
    <message>
        <source>holds a user name or password: a device server&apos;s address takes none, and the panel does not keep passwords. Write only host and port</source>
        <translation>содержит имя пользователя или пароль: в адресе сервера устройств их не бывает, и панель не хранит паролей. Пишите только узел и порт</translation>
    </message>
    <message>
        <source>has more after the port: write only host and port</source>
        <translation>содержит что-то после порта: пишите только узел и порт</translation>
    </message>
    <message>
        <source>has an IPv6 address without its closing &quot;]&quot;</source>
        <translation>содержит адрес IPv6 без закрывающей «]»</translation>
    </message>
    <message>
        <source>has &quot;%1&quot; after the IPv6 address where &quot;:PORT&quot; belongs</source>
        <translation>содержит «%1» после адреса IPv6, где должно стоять «:ПОРТ»</translation>
    </message>
    <message>
        <source>has &quot;[%1]&quot;, which is not an IPv6 address</source>
        <translation>содержит «[%1]», что не является адресом IPv6</translation>
    </message>
    <message>
        <source>has an IPv6 address without brackets: write it as rfc2217://[::1]:4002</source>
        <translation>содержит адрес IPv6 без скобок: пишите его так: rfc2217://[::1]:4002</translation>
    </message>
    <message>
        <source>has no host before the port</source>
        <translation>не содержит узла перед портом</translation>
    </message>
    <message>
        <source>has &quot;%1&quot;, which is not a host name or address: letters, digits, &apos;-&apos; and &apos;.&apos; only</source>
        <translation>содержит «%1», что не является именем или адресом узла: допустимы только буквы, цифры, «-» и «.»</translation>
    </message>
    <message>
        <source>has no port: add &quot;:PORT&quot;, the device server&apos;s TCP port for the unit&apos;s line</source>
        <translation>не содержит порта: добавьте «:ПОРТ», TCP-порт сервера устройств для линии блока</translation>
    </message>
    <message>
        <source>has the port &quot;%1&quot;: a port is a number from 1 to 65535</source>
        <translation>содержит порт «%1»: порт — это число от 1 до 65535</translation>
    </message>
</context>
<context>
    <name>NetworkFailure</name>
    <message>
        <source> (the server said &quot;%1&quot;)</source>
        <translation> (сервер ответил «%1»)</translation>
    </message>
    <message>
        <source>host &quot;%1&quot; not found: check its name, or write its IP address</source>
        <translation>узел «%1» не найден: проверьте имя или укажите его IP-адрес</translation>
    </message>
    <message>
        <source>connection refused: nothing listens on port %1 of %2; check the device server&apos;s TCP port for the unit&apos;s line, and that its service runs</source>
        <translation>в соединении отказано: порт %1 узла %2 никто не слушает; проверьте TCP-порт сервера устройств для линии блока и что его служба запущена</translation>
    </message>
    <message>
        <source>no answer from %1 within %2 s: the network or a firewall stops the connection, or the host is off</source>
        <translation>нет ответа от %1 за %2 с: соединение задерживает сеть или межсетевой экран, или узел выключен</translation>
    </message>
    <message>
        <source>the device server closed the connection%1: another client holds the unit&apos;s port, or the server restarted</source>
        <translation>сервер устройств закрыл соединение%1: порт блока занят другим клиентом, или сервер перезапустился</translation>
    </message>
    <message>
        <source>the device server reset the connection%1: another client holds the unit&apos;s port, or the server restarted</source>
        <translation>сервер устройств сбросил соединение%1: порт блока занят другим клиентом, или сервер перезапустился</translation>
    </message>
    <message>
        <source>no Telnet answer from %1 within %2 s: the port may serve raw bytes; write tcp://%1 instead, or set the server&apos;s port to RFC 2217</source>
        <translation>нет ответа Telnet от %1 за %2 с: возможно, порт передаёт простой поток байтов; укажите вместо этого tcp://%1 или включите на порту сервера RFC 2217</translation>
    </message>
    <message>
        <source>the device server at %1 refuses RFC 2217 (it takes no line settings): write tcp://%1 and set the line on the server, or turn RFC 2217 on for its port</source>
        <translation>сервер устройств %1 не принимает RFC 2217 (параметры линии ему не задать): укажите tcp://%1 и настройте линию на сервере или включите RFC 2217 для его порта</translation>
    </message>
    <message>
        <source>the device server %1</source>
        <translation>сервер устройств %1</translation>
    </message>
    <message>
        <source>no answer from the device server for %1 s: the connection is taken as broken (the network cut, or the server restarted)</source>
        <translation>сервер устройств не отвечает %1 с: соединение считается разорванным (обрыв сети или перезапуск сервера)</translation>
    </message>
    <message>
        <source>the connection failed</source>
        <translation>соединение не удалось</translation>
    </message>
    <message>
        <source>Cannot open port %1 (%2): %3.</source>
        <translation>Не удалось открыть порт %1 (%2): %3.</translation>
    </message>
</context>
<context>
    <name>PortOpenFailure</name>
    <message>
        <source>choose the unit&apos;s device for port %1 under &quot;Device:&quot;</source>
        <translation>выберите устройство блока для порта %1 в поле «Устройство:»</translation>
    </message>
    <message>
        <source>too many levels of symbolic links</source>
        <translation>слишком много уровней символических ссылок</translation>
    </message>
    <message>
        <source>Cannot open port %1 (%2): </source>
        <translation>Не удалось открыть порт %1 (%2): </translation>
    </message>
    <message>
        <source>Cannot open port %1: port %1 stands for %2, and there is no such device on this computer. Plug the adapter in, or %3.</source>
        <translation>Не удалось открыть порт %1: порт %1 обозначает %2, а такого устройства на этом компьютере нет. Подключите адаптер или %3.</translation>
    </message>
    <message>
        <source>no serial port answers behind this name (%1). Check the adapter, or %2.</source>
        <translation>за этим именем не отвечает ни один последовательный порт (%1). Проверьте адаптер или %2.</translation>
    </message>
    <message>
        <source>permission denied. The device belongs to the group &quot;%1&quot;: add your user to it (sudo adduser %2 %1), then log out and in again.</source>
        <translation>доступ запрещён. Устройство принадлежит группе «%1»: добавьте в неё своего пользователя (sudo adduser %2 %1), затем выйдите из сеанса и войдите снова.</translation>
    </message>
    <message>
        <source>permission denied: this user may not read and write the device. Ask for access to it (on Debian serial ports belong to the group &quot;dialout&quot;: sudo adduser %1 dialout, then log out and in again).</source>
        <translation>доступ запрещён: этому пользователю нельзя читать устройство и писать в него. Попросите доступ к нему (в Debian последовательные порты принадлежат группе «dialout»: sudo adduser %1 dialout, затем выйдите из сеанса и войдите снова).</translation>
    </message>
    <message>
        <source>the device is busy: another program holds it. Close that program, or %1.</source>
        <translation>устройство занято: его держит другая программа. Закройте ту программу или %1.</translation>
    </message>
    <message>
        <source>the device is busy: %1 holds it. Close that program, or %2.</source>
        <translation>устройство занято: его держит %1. Закройте ту программу или %2.</translation>
    </message>
    <message>
        <source>not a serial device%1. Plug the unit&apos;s adapter in, or %2.</source>
        <translation>это не последовательное устройство%1. Подключите адаптер блока или %2.</translation>
    </message>
    <message>
        <source>the path is too long to name the lock file that keeps other programs off the device (at most %1 characters below /dev, the whole path elsewhere). Use a shorter path, such as a symbolic link to the device, or %2.</source>
        <translation>путь слишком длинный для имени файла блокировки, который не пускает к устройству другие программы (не более %1 символов после /dev, в других местах — весь путь). Укажите путь короче, например символическую ссылку на устройство, или %2.</translation>
    </message>
    <message>
        <source>the path is too long (%1): a name in it has more than 255 characters, or the whole more than 4095. Check the path, use a shorter one (a symbolic link to the device will do), or %2.</source>
        <translation>путь слишком длинный (%1): имя в нём длиннее 255 символов, или весь путь длиннее 4095. Проверьте путь, укажите более короткий (подойдёт символическая ссылка на устройство) или %2.</translation>
    </message>
    <message>
        <source>the path&apos;s symbolic links lead round in a loop (%1): a link points back to itself or to a link before it. Correct the links (ls -l shows where each one points), or %2.</source>
        <translation>символические ссылки пути замыкаются в кольцо (%1): ссылка указывает на себя или на одну из предыдущих. Исправьте ссылки (ls -l показывает, куда указывает каждая) или %2.</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>неизвестная ошибка</translation>
    </message>
    <message>
        <source>process %1</source>
        <translation>процесс %1</translation>
    </message>
    <message>
        <source>%1, process %2</source>
        <translation>%1, процесс %2</translation>
    </message>
    <message>
        <source> (this program)</source>
        <translation> (эта программа)</translation>
    </message>
    <message>
        <source>a regular file</source>
        <translation>обычный файл</translation>
    </message>
    <message>
        <source>a folder</source>
        <translation>папка</translation>
    </message>
    <message>
        <source>a pipe</source>
        <translation>канал</translation>
    </message>
    <message>
        <source>a socket</source>
        <translation>сокет</translation>
    </message>
    <message>
        <source>a block device</source>
        <translation>блочное устройство</translation>
    </message>
    <message>
        <source>a device that is not a terminal</source>
        <translation>устройство, не являющееся терминалом</translation>
    </message>
</context>
<context>
    <name>Rfc2217</name>
    <message>
        <source>none</source>
        <translation>нет</translation>
    </message>
    <message>
        <source>RTS/CTS</source>
        <translation>RTS/CTS</translation>
    </message>
    <message>
        <source>value %1</source>
        <translation>значение %1</translation>
    </message>
</context>
<context>
    <name>SerialControl</name>
    <message>
        <source>Cannot open port %1: %2</source>
        <translation>Не удалось открыть порт %1: %2</translation>
    </message>
    <message>
        <source>Port already open</source>
        <translation>Порт уже открыт</translation>
    </message>
    <message>
        <source>The port is being opened</source>
        <translation>Порт сейчас открывается</translation>
    </message>
    <message>
        <source>Port already open: the port number can only be changed while the port is closed</source>
        <translation>Порт уже открыт: номер порта можно изменить только при закрытом порте</translation>
    </message>
    <message>
        <source>Invalid port number: %1 (1 to %2)</source>
        <translation>Недопустимый номер порта: %1 (от 1 до %2)</translation>
    </message>
    <message>
        <source> (expected speed,parity,data bits,stop bits, such as 9600,n,8,1)</source>
        <translation> (ожидается скорость,чётность,биты данных,стоповые биты, например 9600,n,8,1)</translation>
    </message>
    <message>
        <source>Invalid settings &quot;%1&quot;</source>
        <translation>Недопустимые параметры «%1»</translation>
    </message>
    <message>
        <source>Invalid speed &quot;%1&quot; in settings &quot;%2&quot;</source>
        <translation>Недопустимая скорость «%1» в параметрах «%2»</translation>
    </message>
    <message>
        <source>Invalid parity &quot;%1&quot; in settings &quot;%2&quot; (e, o, n, m or s)</source>
        <translation>Недопустимая чётность «%1» в параметрах «%2» (e, o, n, m или s)</translation>
    </message>
    <message>
        <source>Invalid data bits &quot;%1&quot; in settings &quot;%2&quot; (5 to 8)</source>
        <translation>Недопустимое число битов данных «%1» в параметрах «%2» (от 5 до 8)</translation>
    </message>
    <message>
        <source>1, 1.5 or 2</source>
        <translation>1, 1.5 или 2</translation>
    </message>
    <message>
        <source>1 or 2; 1.5 is not supported on this platform</source>
        <translation>1 или 2; 1.5 на этой платформе не поддерживается</translation>
    </message>
    <message>
        <source>Invalid stop bits &quot;%1&quot; in settings &quot;%2&quot; (%3)</source>
        <translation>Недопустимое число стоповых битов «%1» в параметрах «%2» (%3)</translation>
    </message>
    <message>
        <source>Invalid flow control value: %1 (0 to 3)</source>
        <translation>Недопустимое значение управления потоком: %1 (от 0 до 3)</translation>
    </message>
    <message>
        <source>Invalid property value: InputLen cannot be negative (%1)</source>
        <translation>Недопустимое значение свойства: InputLen не может быть отрицательным (%1)</translation>
    </message>
    <message>
        <source>Invalid property value: RThreshold cannot be negative (%1)</source>
        <translation>Недопустимое значение свойства: RThreshold не может быть отрицательным (%1)</translation>
    </message>
    <message>
        <source>Invalid property value: SThreshold cannot be negative (%1)</source>
        <translation>Недопустимое значение свойства: SThreshold не может быть отрицательным (%1)</translation>
    </message>
    <message>
        <source>Invalid property value: ParityReplace takes one character</source>
        <translation>Недопустимое значение свойства: ParityReplace принимает один символ</translation>
    </message>
    <message>
        <source>Invalid property value: &quot;%1&quot; has no single-byte form</source>
        <translation>Недопустимое значение свойства: у «%1» нет однобайтового представления</translation>
    </message>
    <message>
        <source>Operation valid only when the port is open</source>
        <translation>Операция допустима только при открытом порте</translation>
    </message>
</context>
<context>
    <name>SerialDevices</name>
    <message>
        <source>serial %1</source>
        <translation>серийный номер %1</translation>
    </message>
</context>
<context>
    <name>SerialPortLine</name>
    <message>
        <source>The port refused the settings: %1</source>
        <translation>Порт не принял параметры: %1</translation>
    </message>
    <message>
        <source>The port refused the flow control: %1</source>
        <translation>Порт не принял управление потоком: %1</translation>
    </message>
    <message>
        <source>The port refused DTR: %1</source>
        <translation>Порт не принял DTR: %1</translation>
    </message>
    <message>
        <source>Cannot write to the port: %1</source>
        <translation>Не удаётся записать в порт: %1</translation>
    </message>
    <message>
        <source>the device went away (%1)</source>
        <translation>устройство пропало (%1)</translation>
    </message>
    <message>
        <source>%1 is no longer there (a link to %2, gone): unplugged, or its program ended</source>
        <translation>%1 больше нет (ссылка на %2, которого нет): устройство отключено или его программа завершилась</translation>
    </message>
    <message>
        <source>%1 is no longer there: unplugged, or its program ended</source>
        <translation>%1 больше нет: устройство отключено или его программа завершилась</translation>
    </message>
    <message>
        <source>the line hung up: its far end closed, or the device was unplugged</source>
        <translation>линия разорвана: её другой конец закрыт или устройство отключено</translation>
    </message>
    <message>
        <source>the system no longer knows the port&apos;s handle</source>
        <translation>система больше не знает дескриптор порта</translation>
    </message>
    <message>
        <source>the line reports an error</source>
        <translation>линия сообщает об ошибке</translation>
    </message>
    <message>
        <source>the system gave no reason</source>
        <translation>система не назвала причину</translation>
    </message>
</context>
<context>
    <name>SettingsStore</name>
    <message>
        <source>access denied</source>
        <translation>доступ запрещён</translation>
    </message>
    <message>
        <source>the file could not be written</source>
        <translation>файл не удалось записать</translation>
    </message>
    <message>
        <source>a folder stands in the file&apos;s place</source>
        <translation>на месте файла находится папка</translation>
    </message>
    <message>
        <source>the file cannot be written: %1</source>
        <translation>файл нельзя записать: %1</translation>
    </message>
    <message>
        <source>%1 is a file, not a folder</source>
        <translation>%1 — файл, а не папка</translation>
    </message>
    <message>
        <source>no file can be made in the folder %1: %2</source>
        <translation>в папке %1 нельзя создать файл: %2</translation>
    </message>
    <message>
        <source>the disk of %1 is full: %2</source>
        <translation>диск, на котором находится %1, заполнен: %2</translation>
    </message>
</context>
<context>
    <name>StoredSettings</name>
    <message>
        <source>%1

Read from &quot;%2&quot; in section [%3] of %4. OK in the port settings stores new values there.</source>
        <translation>%1

Прочитано из «%2» в разделе [%3] файла %4. OK в параметрах порта сохранит туда новые значения.</translation>
    </message>
    <message>
        <source>Type mismatch: the stored flow control &quot;%1&quot; is not a number (0 none, 1 Xon/Xoff, 2 RTS, 3 Xon/RTS)</source>
        <translation>Несоответствие типа: сохранённое управление потоком «%1» — не число (0 нет, 1 Xon/Xoff, 2 RTS, 3 Xon/RTS)</translation>
    </message>
    <message>
        <source>Type mismatch: the stored echo setting &quot;%1&quot; is not True or False</source>
        <translation>Несоответствие типа: сохранённая настройка эха «%1» — не True и не False</translation>
    </message>
</context>
<context>
    <name>TcpLine</name>
    <message>
        <source>even</source>
        <translation>чёт</translation>
    </message>
    <message>
        <source>odd</source>
        <translation>нечёт</translation>
    </message>
    <message>
        <source>mark</source>
        <translation>маркер</translation>
    </message>
    <message>
        <source>space</source>
        <translation>пробел</translation>
    </message>
    <message>
        <source>none</source>
        <translation>нет</translation>
    </message>
    <message>
        <source>unknown</source>
        <translation>неизвестно</translation>
    </message>
    <message>
        <source>the connection to %1 is being made</source>
        <translation>соединение с %1 ещё устанавливается</translation>
    </message>
    <message>
        <source>the connection to %1 was not finished</source>
        <translation>соединение с %1 не было установлено до конца</translation>
    </message>
    <message>
        <source>an unknown value</source>
        <translation>неизвестное значение</translation>
    </message>
    <message>
        <source>answered the %1 %2 where %3 was asked</source>
        <translation>ответил: %1 — %2, а запрошено %3</translation>
    </message>
    <message>
        <source>speed</source>
        <translation>скорость</translation>
    </message>
    <message>
        <source>data bits</source>
        <translation>биты данных</translation>
    </message>
    <message>
        <source>parity</source>
        <translation>чётность</translation>
    </message>
    <message>
        <source>stop bits</source>
        <translation>стоповые биты</translation>
    </message>
    <message>
        <source>flow control</source>
        <translation>управление потоком</translation>
    </message>
    <message>
        <source>did not answer the %1 setting (%2) within %3 s</source>
        <translation>не ответил на установку «%1» (%2) за %3 с</translation>
    </message>
    <message>
        <source>Operation valid only when the port is open</source>
        <translation>Операция допустима только при открытом порте</translation>
    </message>
    <message>
        <source>Cannot write to the port: the device server takes no more data (%1 bytes wait to be sent)</source>
        <translation>Не удаётся записать в порт: сервер устройств больше не принимает данных (ждут отправки %1 байт)</translation>
    </message>
    <message>
        <source>Cannot write to the port: %1</source>
        <translation>Не удаётся записать в порт: %1</translation>
    </message>
    <message>
        <source>the device server has not answered the last settings yet</source>
        <translation>сервер устройств ещё не ответил на последние параметры</translation>
    </message>
</context>
<context>
    <name>frmMain</name>
    <message>
        <source>Port lost: %1. It is opened again as soon as it can be.</source>
        <translation>Порт потерян: %1. Он будет открыт снова, как только это станет возможно.</translation>
    </message>
    <message>
        <source>Device: %1</source>
        <translation>Устройство: %1</translation>
    </message>
    <message>
        <source>Device: %1 (%2)</source>
        <translation>Устройство: %1 (%2)</translation>
    </message>
    <message>
        <source>Port %1 stands for %2 (not open)</source>
        <translation>Порт %1 обозначает %2 (не открыт)</translation>
    </message>
    <message>
        <source>
Lost: %1</source>
        <translation>
Потерян: %1</translation>
    </message>
    <message>
        <source>Line %1 lost. It is opened again as soon as it can be.</source>
        <translation>Линия %1 потеряна. Она будет открыта снова, как только это станет возможно.</translation>
    </message>
    <message>
        <source>Line %1 lost: %2. It is opened again as soon as it can be.</source>
        <translation>Линия %1 потеряна: %2. Она будет открыта снова, как только это станет возможно.</translation>
    </message>
</context>
<context>
    <name>frmProperties</name>
    <message>
        <source>Stable name: %1</source>
        <translation>Постоянное имя: %1</translation>
    </message>
    <message>
        <source>Description: %1</source>
        <translation>Описание: %1</translation>
    </message>
    <message>
        <source>Manufacturer: %1</source>
        <translation>Изготовитель: %1</translation>
    </message>
    <message>
        <source>Serial number: %1</source>
        <translation>Серийный номер: %1</translation>
    </message>
    <message>
        <source>USB vendor:product: %1:%2</source>
        <translation>USB изготовитель:изделие: %1:%2</translation>
    </message>
    <message>
        <source>Device:</source>
        <translation>Устройство:</translation>
    </message>
    <message>
        <source>The device the selected port number stands for: choose one of this computer&apos;s serial ports or type a path, or the address of a serial device server: tcp://host:port (raw) or rfc2217://host:port</source>
        <translation>Устройство, которое обозначает выбранный номер порта: выберите один из последовательных портов этого компьютера или введите путь либо адрес сервера устройств: tcp://узел:порт (простой поток байтов) или rfc2217://узел:порт</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Look for serial ports again</source>
        <translation>Заново найти последовательные порты</translation>
    </message>
    <message>
        <source>%1: a serial device server over RFC 2217. The settings above go to the server, which sets its serial port.</source>
        <translation>%1: сервер устройств по RFC 2217. Параметры выше передаются серверу, и он настраивает свой последовательный порт.</translation>
    </message>
    <message>
        <source>%1: a serial device server, raw TCP. The server&apos;s own serial port settings apply.</source>
        <translation>%1: сервер устройств, простой TCP. Действуют параметры последовательного порта, заданные на самом сервере.</translation>
    </message>
    <message>
        <source>Choose a serial port from the list or type its path.</source>
        <translation>Выберите последовательный порт из списка или введите его путь.</translation>
    </message>
    <message>
        <source>%1: no such device on this computer.</source>
        <translation>%1: такого устройства на этом компьютере нет.</translation>
    </message>
    <message>
        <source>%1 (not one of the serial ports listed)</source>
        <translation>%1 (не из списка последовательных портов)</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Устройство</translation>
    </message>
    <message>
        <source>The port settings could not be stored in %1: %2.

They apply until the program ends; the next start will not know them. To keep them, make the file writable and press OK in &quot;Properties...&quot; again.</source>
        <translation>Параметры порта не удалось сохранить в %1: %2.

Они действуют до завершения программы; при следующем запуске их не будет. Чтобы сохранить их, разрешите запись в файл и снова нажмите OK в «Properties...».</translation>
    </message>
    <message>
        <source>Nothing was changed: choose a value for %1.</source>
        <translation>Ничего не изменено: выберите значение для %1.</translation>
    </message>
    <message>
        <source>If the port still cannot be opened when this dialog closes (OK or Cancel), the program ends.</source>
        <translation>Если порт не удастся открыть и после закрытия этого окна (OK или Cancel), программа завершится.</translation>
    </message>
</context>
</TS>
