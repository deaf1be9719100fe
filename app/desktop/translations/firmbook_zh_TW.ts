<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW" sourcelanguage="en">
<context>
    <name>DataMenu</name>
    <message>
        <source>Export &amp;Contacts...</source>
        <translation>匯出聯絡人(&amp;C)...</translation>
    </message>
    <message>
        <source>Export Contacts</source>
        <translation>匯出聯絡人</translation>
    </message>
    <message>
        <source>vCard files (*.vcf);;All files (*)</source>
        <translation>vCard 檔案 (*.vcf);;所有檔案 (*)</translation>
    </message>
    <message>
        <source>The contacts were exported to %1.</source>
        <translation>聯絡人已匯出至 %1。</translation>
    </message>
    <message>
        <source>CSV files (*.csv);;All files (*)</source>
        <translation>CSV 檔案 (*.csv);;所有檔案 (*)</translation>
    </message>
    <message>
        <source>Nothing was imported: %1.</source>
        <translation>沒有匯入任何資料：%1。</translation>
    </message>
    <message>
        <source>The import was cancelled; nothing was imported.</source>
        <translation>匯入已取消，沒有匯入任何資料。</translation>
    </message>
    <message>
        <source>Nothing was imported: %1.
</source>
        <translation>沒有匯入任何資料：%1。
</translation>
    </message>
    <message>
        <source>1 row was refused</source>
        <translation>有 1 列被拒絕</translation>
    </message>
    <message>
        <source>%1 rows were refused</source>
        <translation>有 %1 列被拒絕</translation>
    </message>
    <message>
        <source>
Line %1: %2</source>
        <translation>
第 %1 行：%2</translation>
    </message>
    <message>
        <source>
... and %1 more.</source>
        <translation>
……另有 %1 列。</translation>
    </message>
    <message>
        <source>Imported: %1 added, %2 updated, %3 unchanged (%4, %5).</source>
        <translation>已匯入：新增 %1 家，更新 %2 家，%3 家未變（%4，%5）。</translation>
    </message>
    <message>
        <source>1 company</source>
        <translation>1 家公司</translation>
    </message>
    <message>
        <source>%1 companies</source>
        <translation>%1 家公司</translation>
    </message>
    <message>
        <source>1 new nature</source>
        <translation>1 個新行業</translation>
    </message>
    <message>
        <source>%1 new natures</source>
        <translation>%1 個新行業</translation>
    </message>
    <message>
        <source>1 new location</source>
        <translation>1 個新地區</translation>
    </message>
    <message>
        <source>%1 new locations</source>
        <translation>%1 個新地區</translation>
    </message>
    <message>
        <source>&amp;Export Companies...</source>
        <translation>匯出公司(&amp;E)...</translation>
    </message>
    <message>
        <source>&amp;Import Companies...</source>
        <translation>匯入公司(&amp;I)...</translation>
    </message>
    <message>
        <source>&amp;Back Up Database...</source>
        <translation>備份資料庫(&amp;B)...</translation>
    </message>
    <message>
        <source>Export Companies</source>
        <translation>匯出公司</translation>
    </message>
    <message>
        <source>The export failed: %1.</source>
        <translation>匯出失敗：%1。</translation>
    </message>
    <message>
        <source>The companies were exported to %1.</source>
        <translation>公司資料已匯出至 %1。</translation>
    </message>
    <message>
        <source>Import Companies</source>
        <translation>匯入公司</translation>
    </message>
    <message>
        <source>Nothing was imported: %1 cannot be read.</source>
        <translation>沒有匯入任何資料：無法讀取 %1。</translation>
    </message>
    <message>
        <source>Importing companies...</source>
        <translation>正在匯入公司...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Back Up Database</source>
        <translation>備份資料庫</translation>
    </message>
    <message>
        <source>Databases (*.zdb)</source>
        <translation>資料庫 (*.zdb)</translation>
    </message>
    <message>
        <source>The backup failed: %1.</source>
        <translation>備份失敗：%1。</translation>
    </message>
    <message>
        <source>The database was backed up to %1.</source>
        <translation>資料庫已備份至 %1。</translation>
    </message>
    <message>
        <source>Company name cannot be empty.</source>
        <translation>公司名稱不可留空。</translation>
    </message>
    <message>
        <source>Description cannot be empty.</source>
        <translation>簡介不可留空。</translation>
    </message>
    <message>
        <source>Contact person cannot be empty.</source>
        <translation>聯絡人不可留空。</translation>
    </message>
    <message>
        <source>Telephone cannot be empty.</source>
        <translation>電話不可留空。</translation>
    </message>
    <message>
        <source>Invalid business nature.</source>
        <translation>行業無效。</translation>
    </message>
    <message>
        <source>Invalid Location.</source>
        <translation>地區無效。</translation>
    </message>
    <message>
        <source>the file cannot be read</source>
        <translation>無法讀取檔案</translation>
    </message>
    <message>
        <source>the file is empty: it needs a header row naming the fields</source>
        <translation>檔案是空的：需要一列標題列，寫出各欄位的名稱</translation>
    </message>
    <message>
        <source>the database could not take the companies</source>
        <translation>資料庫無法容納這些公司</translation>
    </message>
    <message>
        <source>; </source>
        <translation>；</translation>
    </message>
</context>
<context>
    <name>QtPrompts</name>
    <message>
        <source>Confirm</source>
        <translation>確認</translation>
    </message>
</context>
<context>
    <name>TAboutForm</name>
    <message>
        <source>About</source>
        <translation>關於</translation>
    </message>
    <message>
        <source>Firmbook Version (1.0)</source>
        <translation>Firmbook 版本 (1.0)</translation>
    </message>
    <message>
        <source>A Zelvo Database System</source>
        <translation>Zelvo 資料庫系統</translation>
    </message>
    <message>
        <source>Contact Information:</source>
        <translation>聯絡資料：</translation>
    </message>
    <message>
        <source>Email: </source>
        <translation>電郵：</translation>
    </message>
    <message>
        <source>Website: </source>
        <translation>網站：</translation>
    </message>
    <message>
        <source>Telephone:</source>
        <translation>電話：</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>關閉(&amp;C)</translation>
    </message>
</context>
<context>
    <name>TConflictForm</name>
    <message>
        <source>Changed by another user</source>
        <translation>已被其他使用者更改</translation>
    </message>
    <message>
        <source>This record has been updated by another user.</source>
        <translation>此記錄已被其他使用者更新。</translation>
    </message>
    <message>
        <source>Field</source>
        <translation>欄位</translation>
    </message>
    <message>
        <source>Stored now</source>
        <translation>現存資料</translation>
    </message>
    <message>
        <source>Yours</source>
        <translation>你的輸入</translation>
    </message>
    <message>
        <source>Save &amp;Mine</source>
        <translation>儲存我的(&amp;M)</translation>
    </message>
    <message>
        <source>&amp;Take Theirs</source>
        <translation>採用對方的(&amp;T)</translation>
    </message>
    <message>
        <source>&amp;Keep Editing</source>
        <translation>繼續編輯(&amp;K)</translation>
    </message>
</context>
<context>
    <name>TFirmbookForm</name>
    <message>
        <source>Firmbook</source>
        <translation>Firmbook</translation>
    </message>
    <message>
        <source>Company</source>
        <translation>公司</translation>
    </message>
    <message>
        <source>Company Profile</source>
        <translation>公司資料</translation>
    </message>
    <message>
        <source>Nature:</source>
        <translation>行業：</translation>
    </message>
    <message>
        <source>Other:</source>
        <translation>其他：</translation>
    </message>
    <message>
        <source>Location:</source>
        <translation>地區：</translation>
    </message>
    <message>
        <source>Name:</source>
        <translation>名稱：</translation>
    </message>
    <message>
        <source>Contact Person:</source>
        <translation>聯絡人：</translation>
    </message>
    <message>
        <source>Telephone:</source>
        <translation>電話：</translation>
    </message>
    <message>
        <source>Email:</source>
        <translation>電郵：</translation>
    </message>
    <message>
        <source>Fax:</source>
        <translation>傳真：</translation>
    </message>
    <message>
        <source>Website:</source>
        <translation>網站：</translation>
    </message>
    <message>
        <source>Visited:</source>
        <translation>瀏覽次數：</translation>
    </message>
    <message>
        <source>Company Address:</source>
        <translation>公司地址：</translation>
    </message>
    <message>
        <source>Join Date:</source>
        <translation>加入日期：</translation>
    </message>
    <message>
        <source>Exp. Date:</source>
        <translation>到期日期：</translation>
    </message>
    <message>
        <source>Valid Email</source>
        <translation>電郵有效</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>簡介：</translation>
    </message>
    <message>
        <source>&amp;First</source>
        <translation>第一筆(&amp;F)</translation>
    </message>
    <message>
        <source>&amp;Previous</source>
        <translation>上一筆(&amp;P)</translation>
    </message>
    <message>
        <source>&amp;Next</source>
        <translation>下一筆(&amp;N)</translation>
    </message>
    <message>
        <source>&amp;Last</source>
        <translation>最後一筆(&amp;L)</translation>
    </message>
    <message>
        <source>&amp;Goto</source>
        <translation>跳至(&amp;G)</translation>
    </message>
    <message>
        <source>Searc&amp;h</source>
        <translation>搜尋(&amp;H)</translation>
    </message>
    <message>
        <source>Send Mail</source>
        <translation>傳送郵件</translation>
    </message>
    <message>
        <source>&amp;Insert</source>
        <translation>新增(&amp;I)</translation>
    </message>
    <message>
        <source>&amp;Update</source>
        <translation>修改(&amp;U)</translation>
    </message>
    <message>
        <source>&amp;Delete</source>
        <translation>刪除(&amp;D)</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>儲存(&amp;S)</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>取消(&amp;C)</translation>
    </message>
    <message>
        <source>&amp;Reset</source>
        <translation>還原(&amp;R)</translation>
    </message>
    <message>
        <source>&amp;Exit</source>
        <translation>離開(&amp;E)</translation>
    </message>
    <message>
        <source>S&amp;ystem</source>
        <translation>系統(&amp;Y)</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>說明</translation>
    </message>
    <message>
        <source>&amp;Start Web Server</source>
        <translation>啟動網頁伺服器(&amp;S)</translation>
    </message>
    <message>
        <source>&amp;Refresh</source>
        <translation>重新整理(&amp;R)</translation>
    </message>
    <message>
        <source>&amp;About Firmbook</source>
        <translation>關於 Firmbook(&amp;A)</translation>
    </message>
    <message>
        <source>C&amp;lear Search</source>
        <translation>清除搜尋(&amp;L)</translation>
    </message>
    <message>
        <source>A date written %1; empty for today</source>
        <translation>日期格式為 %1；留空即為今天</translation>
    </message>
    <message>
        <source>Exit the system?</source>
        <translation>離開系統？</translation>
    </message>
    <message>
        <source>Your changes to %1 have not been saved and will be lost.</source>
        <translation>你對 %1 的修改尚未儲存，將會遺失。</translation>
    </message>
    <message>
        <source>The new company has not been saved and will be lost.</source>
        <translation>新公司尚未儲存，將會遺失。</translation>
    </message>
    <message>
        <source>The web server on port %1 will stop.</source>
        <translation>連接埠 %1 上的網頁伺服器將會停止。</translation>
    </message>
    <message>
        <source>Stop the web server?</source>
        <translation>停止網頁伺服器？</translation>
    </message>
    <message>
        <source>Server port</source>
        <translation>伺服器連接埠</translation>
    </message>
    <message>
        <source>Enter the web server port:</source>
        <translation>請輸入網頁伺服器的連接埠：</translation>
    </message>
    <message>
        <source>The Web Server could not be started.</source>
        <translation>無法啟動網頁伺服器。</translation>
    </message>
    <message>
        <source>Stop Web Server</source>
        <translation>停止網頁伺服器</translation>
    </message>
    <message>
        <source>The Web Server has been started</source>
        <translation>網頁伺服器已啟動</translation>
    </message>
    <message>
        <source>It answers on port %1 of every network interface of this computer: from other computers at http://%2:%1/, from this computer at %3.</source>
        <translation>伺服器在本機所有網路介面的連接埠 %1 上服務：其他電腦請開啟 http://%2:%1/，本機請開啟 %3。</translation>
    </message>
    <message>
        <source>The web server did not open port %1 in time.</source>
        <translation>網頁伺服器未能及時開啟連接埠 %1。</translation>
    </message>
    <message>
        <source>Port %1 is already in use by another program.</source>
        <translation>連接埠 %1 已被其他程式使用。</translation>
    </message>
    <message>
        <source>Port %1 may be opened only by the system administrator; choose a port from 1024 to 65535.</source>
        <translation>只有系統管理員可以開啟連接埠 %1；請選擇 1024 至 65535 之間的連接埠。</translation>
    </message>
    <message>
        <source>Port %1 cannot be opened: %2.</source>
        <translation>無法開啟連接埠 %1：%2。</translation>
    </message>
    <message>
        <source>bad address</source>
        <translation>位址無效</translation>
    </message>
    <message>
        <source>Start Web Server</source>
        <translation>啟動網頁伺服器</translation>
    </message>
    <message>
        <source>Record no found.</source>
        <translation>找不到記錄。</translation>
    </message>
    <message>
        <source>Wrong sender.</source>
        <translation>收件人錯誤。</translation>
    </message>
    <message>
        <source>A mail has sent to </source>
        <translation>郵件已傳送至 </translation>
    </message>
    <message>
        <source>No mail was sent: the e-mail address &quot;%1&quot; is not one plain address (it has spaces, line breaks or characters that an address cannot carry).</source>
        <translation>沒有傳送郵件：電郵地址「%1」不是單一的普通地址（含有空格、換行或地址不能包含的字元）。</translation>
    </message>
    <message>
        <source>No mail was sent: the sender address &quot;%1&quot; (mailSender in firmbook.conf) is not one plain address.</source>
        <translation>沒有傳送郵件：寄件人地址「%1」（firmbook.conf 中的 mailSender）不是單一的普通地址。</translation>
    </message>
    <message>
        <source>No mail was sent: the mail server %1 port %2 cannot be reached (%3).</source>
        <translation>沒有傳送郵件：無法連線至郵件伺服器 %1 連接埠 %2（%3）。</translation>
    </message>
    <message>
        <source>Fail to send mail.</source>
        <translation>郵件傳送失敗。</translation>
    </message>
    <message>
        <source>OTHER</source>
        <translation>其他</translation>
    </message>
    <message>
        <source>Record: %1/%2</source>
        <translation>記錄：%1/%2</translation>
    </message>
    <message>
        <source>Search: %1 — %2 of %3</source>
        <translation>搜尋：%1 — %3 筆中的 %2 筆</translation>
    </message>
    <message>
        <source>No record.</source>
        <translation>沒有記錄。</translation>
    </message>
    <message>
        <source>Position</source>
        <translation>位置</translation>
    </message>
    <message>
        <source>Enter the position (1-%1):</source>
        <translation>請輸入位置 (1-%1)：</translation>
    </message>
    <message>
        <source>Enter a number from 1 to %1.</source>
        <translation>請輸入 1 至 %1 之間的數字。</translation>
    </message>
    <message>
        <source>This company has been deleted by another user since you began to update it. Save your edit as a new company?</source>
        <translation>你開始修改後，此公司已被其他使用者刪除。要把你的修改儲存為新公司嗎？</translation>
    </message>
    <message>
        <source>Join Date</source>
        <translation>加入日期</translation>
    </message>
    <message>
        <source>Exp. Date</source>
        <translation>到期日期</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>電郵</translation>
    </message>
    <message>
        <source>Contact Person</source>
        <translation>聯絡人</translation>
    </message>
    <message>
        <source>Company Address</source>
        <translation>公司地址</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>名稱</translation>
    </message>
    <message>
        <source>Telephone</source>
        <translation>電話</translation>
    </message>
    <message>
        <source>Website</source>
        <translation>網站</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>簡介</translation>
    </message>
    <message>
        <source>Fax</source>
        <translation>傳真</translation>
    </message>
    <message>
        <source>Visited</source>
        <translation>瀏覽次數</translation>
    </message>
    <message>
        <source>Nature</source>
        <translation>行業</translation>
    </message>
    <message>
        <source>Location</source>
        <translation>地區</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>是</translation>
    </message>
    <message>
        <source>No</source>
        <translation>否</translation>
    </message>
    <message>
        <source>The company was not saved: the disk of the directory is full. Nothing has been stored; free some disk space and save again.</source>
        <translation>公司沒有儲存：資料庫所在的磁碟已滿。沒有儲存任何資料；請釋放一些磁碟空間後再儲存。</translation>
    </message>
    <message>
        <source>The company was not saved: another user was changing the directory at the same moment. Nothing has been stored; please save again.</source>
        <translation>公司沒有儲存：另一位使用者同時在更改資料。沒有儲存任何資料；請再儲存一次。</translation>
    </message>
    <message>
        <source>Delete the current record (%1)?</source>
        <translation>刪除目前的記錄（%1）？</translation>
    </message>
    <message>
        <source>The company was not deleted: the disk of the directory is full. Nothing has been changed; free some disk space and try again.</source>
        <translation>公司沒有刪除：資料庫所在的磁碟已滿。沒有更改任何資料；請釋放一些磁碟空間後再試。</translation>
    </message>
    <message>
        <source>Company name cannot be empty.</source>
        <translation>公司名稱不可留空。</translation>
    </message>
    <message>
        <source>%1: &apos;%2&apos; is not a valid date; write it as %3.</source>
        <translation>%1：「%2」不是有效的日期；請寫成 %3。</translation>
    </message>
    <message>
        <source>%1: &apos;%2&apos; is not a valid integer value.</source>
        <translation>%1：「%2」不是有效的整數。</translation>
    </message>
</context>
<context>
    <name>TSearchForm</name>
    <message>
        <source>Search </source>
        <translation>搜尋</translation>
    </message>
    <message>
        <source>Nature:</source>
        <translation>行業：</translation>
    </message>
    <message>
        <source>Location:</source>
        <translation>地區：</translation>
    </message>
    <message>
        <source>Name:</source>
        <translation>名稱：</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>簡介：</translation>
    </message>
    <message>
        <source>Email:</source>
        <translation>電郵：</translation>
    </message>
    <message>
        <source>&amp;Okay</source>
        <translation>確定(&amp;O)</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>取消(&amp;C)</translation>
    </message>
    <message>
        <source>ALL</source>
        <translation>全部</translation>
    </message>
    <message>
        <source>%1 ‘%2’</source>
        <translation>%1「%2」</translation>
    </message>
    <message>
        <source>nature</source>
        <translation>行業</translation>
    </message>
    <message>
        <source>location</source>
        <translation>地區</translation>
    </message>
    <message>
        <source>name</source>
        <translation>名稱</translation>
    </message>
    <message>
        <source>description</source>
        <translation>簡介</translation>
    </message>
    <message>
        <source>email</source>
        <translation>電郵</translation>
    </message>
    <message>
        <source>, </source>
        <translation>，</translation>
    </message>
</context>
<context>
    <name>WebSubmissionsForm</name>
    <message>
        <source>Received</source>
        <translation>收到時間</translation>
    </message>
    <message>
        <source>Company Name</source>
        <translation>公司名稱</translation>
    </message>
    <message>
        <source>Business Nature</source>
        <translation>行業</translation>
    </message>
    <message>
        <source>Location</source>
        <translation>地區</translation>
    </message>
    <message>
        <source>Contact Person</source>
        <translation>聯絡人</translation>
    </message>
    <message>
        <source>Telephone</source>
        <translation>電話</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>簡介</translation>
    </message>
    <message>
        <source>From</source>
        <translation>來源位址</translation>
    </message>
    <message>
        <source>Web Submissions</source>
        <translation>網上提交</translation>
    </message>
    <message>
        <source>&amp;Approve</source>
        <translation>核准(&amp;A)</translation>
    </message>
    <message>
        <source>&amp;Reject</source>
        <translation>拒絕(&amp;R)</translation>
    </message>
    <message>
        <source>No company sent through the web waits for approval.</source>
        <translation>沒有經網上提交的公司等候核准。</translation>
    </message>
    <message>
        <source>1 company sent through the web waits for approval.</source>
        <translation>有 1 家經網上提交的公司等候核准。</translation>
    </message>
    <message>
        <source>%1 companies sent through the web wait for approval.</source>
        <translation>有 %1 家經網上提交的公司等候核准。</translation>
    </message>
    <message>
        <source>This company is already in the directory.</source>
        <translation>此公司已在名錄中。</translation>
    </message>
    <message>
        <source>Its business nature or location names more than one stored one; reject it or make the names distinct first.</source>
        <translation>其行業或地區的名稱對應多於一個已儲存的項目；請拒絕此公司，或先將名稱改為各不相同。</translation>
    </message>
    <message>
        <source>The database could not take the change. Please try again.</source>
        <translation>資料庫無法接受此變更，請再試一次。</translation>
    </message>
    <message>
        <source>Reject %1? It is dropped and not listed.</source>
        <translation>拒絕 %1？它將被刪除，不會列出。</translation>
    </message>
    <message>
        <source>&amp;Web Submissions...</source>
        <translation>網上提交(&amp;W)...</translation>
    </message>
</context>
<context>
    <name>dates</name>
    <message>
        <source>%1 or YYYY-MM-DD</source>
        <translation>%1 或 YYYY-MM-DD</translation>
    </message>
</context>
</TS>
