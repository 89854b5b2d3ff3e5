// Built-in notification mails in Turkish.
#include "services/mail_templates/mail_templates.hpp"

namespace hd::services::mailtpl {

// Gives access to the Turkish mail templates, one row per event in the order of kEvents, each with
// its key, subject and HTML body. Turkish word order moves the markers: subscription_expiring
// names {{domain}} before {{subscription_name}}, while the French, Italian, Dutch and Polish rows
// have them the other way round. Values must therefore be matched by marker name, never by
// position in the text. The row keys are the same untranslated identifiers in each language, so a
// lookup that works for one table works for this one.
const LanguageTable& tr() {
  // Only the subject and body are meant for translation; the first string of each row is an
  // identifier and has to equal the key in kEvents letter for letter. Nothing in the types
  // enforces that, as all three members are string_views: a changed key or a swapped subject and
  // body would compile. The members are filled in declaration order, event, subject, body. For the
  // last row that means "service_down", then the one-line subject, which holds {{panel_name}} and
  // {{service_name}}, then the fragment starting with its h2 heading.
  static constexpr LanguageTable t{{
      {"subscription_created", "Hoş geldiniz — Hosting erişim bilgileriniz",
       R"(<h2>Hoş geldiniz, {{customer_name}}!</h2>
<p>Hosting hesabınız hazır. Erişim bilgileriniz şunlardır:</p>
<table style="border-collapse:collapse;margin:16px 0">
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Alan adı</td><td style="padding:6px 12px">{{domain}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Panel girişi</td><td style="padding:6px 12px">{{email}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Panel şifresi</td><td style="padding:6px 12px;font-family:monospace">{{password}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">FTP kullanıcısı</td><td style="padding:6px 12px;font-family:monospace">{{ftp_user}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">FTP şifresi</td><td style="padding:6px 12px;font-family:monospace">{{ftp_password}}</td></tr>
</table>
<p>Lütfen ilk girişinizden sonra şifrenizi değiştirin.</p>
<p>Saygılarımızla,<br>Hosting Ekibiniz</p>)"},
      {"subscription_expiring", "{{panel_name}} — Aboneliğinizin süresi yakında doluyor",
       R"(<h2>Merhaba {{customer_name}},</h2>
<p><strong>{{domain}}</strong> için <strong>{{subscription_name}}</strong> aboneliğinizin süresi <strong>{{expires_at}}</strong> tarihinde doluyor.</p>
<p>Web siteleriniz ve posta kutularınız çevrimiçi kalsın diye lütfen zamanında yenileyin.</p>
<p>Saygılarımızla,<br>{{panel_name}} Ekibi</p>)"},
      {"subscription_expired", "{{panel_name}} — Aboneliğinizin süresi doldu",
       R"(<h2>Merhaba {{customer_name}},</h2>
<p><strong>{{domain}}</strong> için <strong>{{subscription_name}}</strong> aboneliğinizin süresi doldu.</p>
<p>Yeniden etkinleştirmek isterseniz lütfen bizimle iletişime geçin.</p>
<p>Saygılarımızla,<br>{{panel_name}} Ekibi</p>)"},
      {"subscription_suspended", "{{panel_name}} — Aboneliğiniz askıya alındı",
       R"(<h2>Merhaba {{customer_name}},</h2>
<p><strong>{{domain}}</strong> için <strong>{{subscription_name}}</strong> aboneliğiniz askıya alındı.</p>
<p>Ayrıntılar için lütfen destek ekibimizle iletişime geçin.</p>
<p>Saygılarımızla,<br>{{panel_name}} Ekibi</p>)"},
      {"disk_quota_warning", "{{panel_name}} — Disk alanı uyarısı",
       R"(<h2>Merhaba {{customer_name}},</h2>
<p><strong>{{subscription_name}}</strong> aboneliğiniz disk alanının <strong>{{usage_percent}}%</strong> kadarını kullanıyor.</p>
<p>Artık gerekmeyen dosyaları silin veya daha büyük bir paket seçin.</p>
<p>Saygılarımızla,<br>{{panel_name}} Ekibi</p>)"},
      {"disk_quota_critical", "{{panel_name}} — Disk alanı kritik",
       R"(<h2>Merhaba {{customer_name}},</h2>
<p><strong>{{subscription_name}}</strong> aboneliğiniz disk alanının <strong>{{usage_percent}}%</strong> kadarını kullanıyor ve sınırına neredeyse ulaştı.</p>
<p>Lütfen hemen yer açın, aksi halde yüklemeler ve gelen e-postalar başarısız olabilir.</p>
<p>Saygılarımızla,<br>{{panel_name}} Ekibi</p>)"},
      {"ssl_expiring", "{{panel_name}} — SSL sertifikasının süresi yakında doluyor",
       R"(<h2>Merhaba {{customer_name}},</h2>
<p><strong>{{domain}}</strong> için SSL sertifikasının süresi <strong>{{expires_at}}</strong> tarihinde doluyor.</p>
<p>Yenilenebilmesi için alan adının hâlâ sunucularımızı gösterdiğinden emin olun.</p>
<p>Saygılarımızla,<br>{{panel_name}} Ekibi</p>)"},
      {"ssl_renewed", "{{panel_name}} — SSL sertifikası yenilendi",
       R"(<h2>SSL Sertifikası Yenilendi</h2>
<p><strong>{{domain}}</strong> için SSL sertifikası yenilendi.</p>)"},
      {"backup_failed", "{{panel_name}} — Yedekleme başarısız oldu",
       R"(<h2>Yedekleme Hatası</h2>
<p><strong>{{subscription_name}}</strong> yedeklemesi <strong>{{error}}</strong> hatasıyla başarısız oldu.</p>
<p>Lütfen yedekleme hedefini ve sunucu günlüklerini kontrol edin.</p>)"},
      {"password_changed", "{{panel_name}} — Şifre değiştirildi",
       R"(<h2>Merhaba {{customer_name}},</h2>
<p>Hesabınızın şifresi az önce değiştirildi.</p>
<p>Bunu siz yapmadıysanız lütfen hemen destek ekibimize başvurun.</p>
<p>Saygılarımızla,<br>{{panel_name}} Ekibi</p>)"},
      {"login_new_ip", "{{panel_name}} — Yeni IP adresinden giriş",
       R"(<h2>Merhaba {{customer_name}},</h2>
<p>Hesabınıza az önce <strong>{{ip_address}}</strong> IP adresinden giriş yapıldı.</p>
<p>Bu siz değilseniz lütfen hemen şifrenizi değiştirin.</p>
<p>Saygılarımızla,<br>{{panel_name}} Ekibi</p>)"},
      {"failed_logins", "{{panel_name}} — Birden fazla başarısız giriş denemesi",
       R"(<h2>Güvenlik Uyarısı</h2>
<p><strong>{{email}}</strong> için <strong>{{ip_address}}</strong> IP adresinden birden fazla başarısız giriş denemesi oldu.</p>
<p>Adres, kilit süresi boyunca engellendi.</p>)"},
      {"server_disk_warning", "{{panel_name}} — Sunucu disk alanı azaldı",
       R"(<h2>Sunucu Uyarısı</h2>
<p>Sunucunun diski <strong>{{usage_percent}}%</strong> dolu.</p>
<p>Lütfen yer açın veya diski büyütün.</p>)"},
      {"service_down", "{{panel_name}} — Hizmet çalışmıyor: {{service_name}}",
       R"(<h2>Hizmet Kesintisi</h2>
<p>Bu hizmetler çalışmıyor: <strong>{{service_name}}</strong>.</p>
<p>Lütfen sunucuyu kontrol edin.</p>)"},
  }};
  // Each view in the table covers a whole literal, so the character after its end is the
  // terminating zero, but string_view itself does not promise this. A part cut out with substr no
  // longer has it, so pass data() together with size() instead of treating it as a C string. An
  // edit here changes what the program carries, not rows already stored in "email_templates": as
  // those take precedence once seeded, a corrected text reaches an existing installation only if
  // its row is changed as well.
  return t;
}

}  // namespace hd::services::mailtpl
