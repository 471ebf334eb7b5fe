<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>CrashReporter</name>
    <message>
        <source>Send this report</source>
        <translation>Diesen Bericht senden</translation>
    </message>
    <message>
        <source>Don&apos;t send</source>
        <translation>Nicht senden</translation>
    </message>
    <message>
        <source>Uploaded %L1 of %L2 KB.</source>
        <translation>%L1 von %L2 KB hochgeladen.</translation>
    </message>
</context>
</TS>
